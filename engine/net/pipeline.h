#pragma once
// Requests sent ahead of their turn on one connection: each on a stream of
// its own, opened in the order the requests are sent, their replies taken
// in that order. While the caller works on one reply, the next requests are
// already with the peer and their replies on the way.

#include <cstddef>
#include <deque>
#include <memory>

#include <asio/awaitable.hpp>

#include "engine/net/quic.h"
#include "engine/records/wire.h"

namespace kavri::net {

class RequestPipeline {
 public:
  explicit RequestPipeline(Connection conn);
  ~RequestPipeline();
  RequestPipeline(const RequestPipeline&) = delete;
  RequestPipeline& operator=(const RequestPipeline&) = delete;

  // Opens the request's stream (waiting while the peer's stream limit is
  // reached) and sends the request without waiting for its reply. Errors
  // of opening are thrown here ("Failed to open bidirectional stream");
  // those of writing and reading come with the reply.
  asio::awaitable<void> send(records::WireMessage msg);

  // The reply to the oldest request not yet taken, or its error (as
  // send_request gives them).
  asio::awaitable<records::WireMessage> next();

  // Requests sent whose replies have not been taken.
  std::size_t in_flight() const { return pending_.size(); }

  // One request's outcome, once its exchange has ended (internal).
  struct Pending;

 private:
  Connection conn_;
  std::deque<std::shared_ptr<Pending>> pending_;
};

}  // namespace kavri::net
