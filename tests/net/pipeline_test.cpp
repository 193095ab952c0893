// Requests sent ahead of their turn through a RequestPipeline, against a
// serving side that answers a connection's streams one after the other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/net/framing.h"
#include "engine/net/pipeline.h"
#include "tests/net/net_support.h"

namespace kavri::net::testing {
namespace {

using records::WireMessage;

std::string be32(std::uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

// Echoes each request, in stream order; a Hello from "node_bad" gets a
// frame that is not JSON instead.
asio::awaitable<void> serve_in_order(std::shared_ptr<QuicEndpoint> ep) {
  Connection conn = co_await accept_logged_in(*ep);
  try {
    for (;;) {
      Stream s = co_await conn.accept_bi();
      WireMessage req = co_await read_message(s);
      auto* hello = std::get_if<records::Hello>(&req);
      if (hello && hello->node_id == "node_bad") {
        std::string bytes = be32(5) + "hello";
        co_await s.write_all(std::move(bytes));
        co_await s.finish();
      } else {
        co_await send_message(s, req);
      }
    }
  } catch (const Error&) {
    // The client went away.
  }
}

WireMessage hello(const std::string& node_id) { return records::Hello{node_id, "f", "t"}; }

class Pipeline : public TwoEndpoints {
 protected:
  void SetUp() override {
    TwoEndpoints::SetUp();
    rt.spawn(serve_in_order(server));
    conn = run(rt, connect_to_peer(*client, loopback(server->local_port()), kServerId));
  }
  void TearDown() override {
    conn = Connection();
    TwoEndpoints::TearDown();
  }
  Connection conn;
};

// Replies come in the order the requests were sent, however many are in
// flight, and each failure comes with its own request only.
TEST_F(Pipeline, RepliesInTheOrderSentAndFailuresWithTheirOwnRequest) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) ids.push_back(i % 7 == 3 ? "node_bad" : "node_" + std::to_string(i));
  auto outcomes = run(rt, [](Connection conn, std::vector<std::string> ids) -> asio::awaitable<std::vector<std::string>> {
    RequestPipeline pipe(conn);
    std::vector<std::string> got;
    std::size_t sent = 0;
    while (got.size() < ids.size()) {
      // A window that changes size: 1 to 6 ahead.
      while (sent < ids.size() && pipe.in_flight() < 1 + got.size() % 6) {
        auto op = pipe.send(hello(ids[sent++]));
        co_await std::move(op);
      }
      try {
        auto op = pipe.next();
        WireMessage reply = co_await std::move(op);
        got.push_back(std::get<records::Hello>(reply).node_id);
      } catch (const Error& e) {
        got.push_back("error: " + e.message());
      }
    }
    co_return got;
  }(conn, ids));
  ASSERT_EQ(outcomes.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] == "node_bad")
      EXPECT_EQ(outcomes[i].rfind("error: expected value", 0), 0u) << outcomes[i];
    else
      EXPECT_EQ(outcomes[i], ids[i]);
  }
}

// A pipeline given up with requests in flight leaves the connection usable.
TEST_F(Pipeline, AbandonedWithRequestsInFlight) {
  run(rt, [](Connection conn) -> asio::awaitable<void> {
    {
      RequestPipeline pipe(conn);
      for (int i = 0; i < 5; ++i) {
        auto op = pipe.send(hello("node_" + std::to_string(i)));
        co_await std::move(op);
      }
    }
    WireMessage msg = hello("node_after");
    WireMessage reply = co_await send_request(conn, std::move(msg));
    EXPECT_EQ(std::get<records::Hello>(reply).node_id, "node_after");
  }(conn));
}

}  // namespace
}  // namespace kavri::net::testing
