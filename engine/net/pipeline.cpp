#include "engine/net/pipeline.h"

#include <exception>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/net/framing.h"
#include "engine/util/error.h"

namespace kavri::net {

struct RequestPipeline::Pending {
  struct Outcome {
    std::optional<records::WireMessage> reply;
    std::exception_ptr error;
  };
  // Holds the outcome once the exchange ends; the exchange runs on any of
  // the runtime's threads, the taker on its own.
  asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Outcome>)> done;
  explicit Pending(const asio::any_io_executor& ex) : done(ex, 1) {}
};

namespace {

// The rest of one exchange, detached from the caller: it holds the stream
// (and through it the connection) until the reply is read.
asio::awaitable<void> exchange(Stream stream, records::WireMessage msg,
                               std::shared_ptr<RequestPipeline::Pending> pending) {
  auto outcome = std::make_shared<RequestPipeline::Pending::Outcome>();
  try {
    std::string frame = detail::encode_frame(msg);
    co_await stream.write_last(std::move(frame));
    outcome->reply = co_await read_message(stream);
  } catch (...) {
    outcome->error = std::current_exception();
  }
  pending->done.try_send(asio::error_code{}, std::move(outcome));
}

}  // namespace

RequestPipeline::RequestPipeline(Connection conn) : conn_(std::move(conn)) {}

RequestPipeline::~RequestPipeline() = default;

asio::awaitable<void> RequestPipeline::send(records::WireMessage msg) {
  auto ex = co_await asio::this_coro::executor;
  Stream stream;
  try {
    stream = co_await conn_.open_bi();
  } catch (const Error& e) {
    throw e.context("Failed to open bidirectional stream");
  }
  auto pending = std::make_shared<Pending>(ex);
  pending_.push_back(pending);
  asio::co_spawn(ex, exchange(std::move(stream), std::move(msg), std::move(pending)), asio::detached);
}

asio::awaitable<records::WireMessage> RequestPipeline::next() {
  if (pending_.empty()) throw Error("No request in flight");
  std::shared_ptr<Pending> pending = pending_.front();
  pending_.pop_front();
  std::shared_ptr<Pending::Outcome> outcome = co_await pending->done.async_receive(asio::use_awaitable);
  if (outcome->error) std::rethrow_exception(outcome->error);
  co_return std::move(*outcome->reply);
}

}  // namespace kavri::net
