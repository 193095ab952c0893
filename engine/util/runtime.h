#pragma once
// The engine's asynchronous runtime: one asio::io_context run by a pool of
// worker threads. Tasks are C++20 coroutines (asio::awaitable) spawned
// detached; a task's escaping exception is caught and logged, never lost.
//
// Lifetime: shutdown() (also run by the destructor) stops the context, joins
// the workers and then destroys whatever is still pending (timers, socket
// waits, suspended coroutines), which releases what those tasks held. I/O
// objects bound to the runtime (sockets, timers, endpoints) must be released
// before the runtime shuts down, or be owned by its tasks. To release them
// with no worker running, call stop() first (threads joined, context kept),
// release them, then shutdown().
//
// Compiler hazard (GCC 12.2, our toolchain): inside a coroutine, a temporary
// with a non-trivial destructor that is materialized in a full-expression
// containing co_await is destroyed twice (double free, or silent
// corruption for short strings). Examples that break:
//   co_await send_message(s, records::HelloAck{true, std::nullopt});  // HelloAck -> WireMessage temporary
//   co_await s.write_all(a + "b");                                      // temporary `a + ...` operand
//   co_await f([p = ptr] { ... });                                      // capturing lambda temporary
//   EXPECT_EQ(co_await read(...), "x");                                 // result bound to const&
// Name such values in a variable first. A prvalue that directly
// initializes a by-value parameter (co_await f(std::string(..)),
// co_await f(g())) is fine.

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/util/error.h"

namespace kavri {

namespace detail {
// Logs a task's escaping exception under `name` (warn level, target
// kavri_core). Cancellation during shutdown is not reported.
void log_task_failure(std::string_view name, std::exception_ptr e) noexcept;
}  // namespace detail

// Spawns `task` detached on `ex`; an exception escaping it is logged with
// `name` and swallowed.
template <class T>
void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<T> task,
                    std::string name = "task") {
  asio::co_spawn(ex, std::move(task),
                 [name = std::move(name)](std::exception_ptr e, auto&&...) {
                   if (e) detail::log_task_failure(name, e);
                 });
}

namespace detail {

// The threads that run blocking work for coroutines of one io_context
// (file reads and hashing, folder scans, catalog queries), apart from the
// context's own threads, which drive the network. A service of the
// context: made on first use, its threads stopped and joined, and the work
// still queued destroyed, when the context shuts down.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;
  explicit BlockingPool(asio::execution_context& ctx);
  ~BlockingPool() override;
  asio::thread_pool::executor_type executor();

 private:
  void shutdown() override;
  std::unique_ptr<asio::thread_pool> pool_;
};

template <class R, class F>
asio::awaitable<R> blocking_op(const asio::any_io_executor& ex, F f) {
  auto pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).executor();
  auto init = [pool, f = std::move(f)](auto handler) mutable {
    asio::post(pool, [f = std::move(f), handler = std::move(handler)]() mutable {
      std::exception_ptr e;
      R result{};
      try {
        result = f();
      } catch (...) {
        e = std::current_exception();
      }
      // The awaiting coroutine resumes on its own executor.
      auto home = asio::get_associated_executor(handler);
      asio::post(home, [handler = std::move(handler), e, result = std::move(result)]() mutable {
        handler(e, std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(
      std::move(init), asio::use_awaitable);
}

}  // namespace detail

// Runs `f` (blocking work) on the runtime's pool of blocking threads and
// resumes the calling coroutine on its own executor with f's result, or
// rethrows what f threw. `f` may refer to the caller's locals: the caller
// stays suspended until f has returned. The result must be default
// constructible (wrap it in std::optional otherwise).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await detail::blocking_op<std::invoke_result_t<F&>>(ex, std::move(f));
}

// The worker threads of a runtime when the caller names none, as the
// console program and the C interface do: one when this process may run on
// at most two processors, else two. Measured on loopback with the two
// engines in two processes: on two cores one thread was fastest in every
// workload (Quick Drop of 512 MiB 4.8-5.3 s against 6.2-6.4 s; 20,000 files
// of 1 KiB 5.2 s against 5.8 s; a 256 MiB file 3.0 s against 3.6 s), as a
// second one only takes turns with the first and the blocking pool; on
// more cores a second thread decodes and writes while the first drives the
// network (Quick Drop 4.8-5.2 s against 5.6-6.3 s). One per core spends its
// time waking the others. Blocking file work runs on the runtime's
// blocking pool, apart from these.
unsigned default_runtime_threads();

class Runtime {
 public:
  // `threads` worker threads; 0 means one per hardware thread (at least 2).
  explicit Runtime(unsigned threads = default_runtime_threads());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  asio::any_io_executor executor();

  // Spawns a detached task; see spawn_detached.
  template <class T>
  void spawn(asio::awaitable<T> task, std::string name = "task") {
    spawn_detached(executor(), std::move(task), std::move(name));
  }

  // Runs `task` on the pool and blocks the calling thread until it ends;
  // returns its value or rethrows its exception. Must not be called from a
  // worker thread of this runtime (that would deadlock): throws then.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    check_not_worker();
    check_running();
    // The handler owns the promise: if shutdown() destroys the task before
    // it ends, the promise dies with it and the future reports that.
    auto promise = std::make_shared<std::promise<T>>();
    std::future<T> future = promise->get_future();
    if constexpr (std::is_void_v<T>) {
      asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e) {
        if (e) promise->set_exception(e);
        else promise->set_value();
      });
    } else {
      asio::co_spawn(executor(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) promise->set_exception(e);
        else promise->set_value(std::move(value));
      });
    }
    return wait(future);
  }

  // Stops the context and joins the workers, but keeps the context and
  // whatever is pending on it: I/O objects bound to it can still be
  // released safely afterwards, with no thread running their handlers.
  // Later block_on calls fail; shutdown() finishes the job. Idempotent;
  // must not be called from a worker thread.
  void stop();

  // Stops the context, joins the workers and destroys pending work.
  // Idempotent; must not be called from a worker thread.
  void shutdown();

  // True when the calling thread is one of this runtime's workers.
  bool in_worker() const;

 private:
  void check_not_worker() const;
  void check_running() const;
  template <class T>
  T wait(std::future<T>& f) {
    // A task destroyed by shutdown() never sets the promise: the future then
    // reports a broken promise, turned into an Error here.
    try {
      return f.get();
    } catch (const std::future_error&) {
      throw Error("runtime shut down before the task finished");
    }
  }

  std::unique_ptr<asio::io_context> ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ids_;
};

}  // namespace kavri
