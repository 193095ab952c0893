#pragma once
// A type-erased, move-only completion handler for the QUIC layer's own
// asynchronous operations: the operation's initiation parks it, and whoever
// finishes the operation calls it once; the result is posted to the
// handler's own executor, so it never runs inside the caller's stack (for
// example inside an ngtcp2 callback).

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace kavri::net::detail {

template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class H, class = std::enable_if_t<!std::is_same_v<std::decay_t<H>, Completion>>>
  explicit Completion(H&& h) : p_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  Completion(Completion&&) noexcept = default;
  Completion& operator=(Completion&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }

  // Completes the operation (once); later calls do nothing.
  void operator()(Args... args) {
    if (!p_) return;
    auto p = std::move(p_);
    p->post(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void post(Args... args) = 0;
  };
  template <class H>
  struct Impl final : Base {
    explicit Impl(H&& hh) : h(std::move(hh)) {}
    void post(Args... args) override {
      auto ex = asio::get_associated_executor(h);
      // Always posted: the caller may be inside an ngtcp2 callback, and the
      // coroutine must not run there. (asio::defer measured no better.)
      asio::post(ex, [h = std::move(h), t = std::make_tuple(std::move(args)...)]() mutable {
        std::apply(std::move(h), std::move(t));
      });
    }
    H h;
  };
  std::unique_ptr<Base> p_;
};

// Starts an awaitable operation: `init` receives the Completion and must
// arrange for it to be called.
template <class... Args, class Init>
auto async_op(Init init) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Args...)>(
      [init = std::move(init)](auto handler) mutable {
        init(Completion<Args...>(std::move(handler)));
      },
      asio::use_awaitable);
}

}  // namespace kavri::net::detail
