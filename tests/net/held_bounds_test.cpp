// What the peers of incoming connections make an endpoint hold of what they
// send: a bound per connection, a wider one once the application has marked
// the peer authenticated, and one over the whole endpoint. Beyond them the
// newest holding streams are stopped, the application's reads on them fail,
// and what a released stream or a closed connection held is given back.
#include <gtest/gtest.h>

#include "engine/net/framing.h"
#include "tests/net/net_support.h"

namespace kavri::net::testing {
namespace {

constexpr std::size_t KiB = 1024;

class HeldBounds : public TwoEndpoints {
 protected:
  void SetUp() override {
    TwoEndpoints::SetUp();
    server->set_held_bounds(net::HeldBounds{64 * KiB, 256 * KiB, 160 * KiB});
  }

  // A connection from `dialer`, and the server's side of it, both with
  // their handshake done.
  std::pair<Connection, Connection> connect(QuicEndpoint& dialer) {
    Connection mine = dialer.connect(loopback(server->local_port()), kServerId);
    Connection theirs = run(rt, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<Connection> {
      Connection c = co_await ep->accept();
      co_await c.handshake();
      co_return c;
    }(server));
    run(rt, mine.handshake());
    return {std::move(mine), std::move(theirs)};
  }

  // Opens a stream and sends `n` bytes on it without finishing it (unless
  // the server stops it first).
  Stream send_unfinished(Connection& conn, std::size_t n) {
    return run(rt, [](Connection c, std::size_t n) -> asio::awaitable<Stream> {
      Stream s = co_await c.open_bi();
      std::string bytes(n, 'r');
      try {
        co_await s.write_all(std::move(bytes));
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "stream stopped by peer");
      }
      co_return s;
    }(conn, n));
  }

  Stream accept_stream(Connection& conn) { return run(rt, conn.accept_bi()); }

  // Reads `n` bytes of `s`: empty when they came, else the error's text.
  std::string read_error(Stream& s, std::size_t n) {
    try {
      run(rt, [](Stream& s, std::size_t n) -> asio::awaitable<void> {
        std::vector<std::uint8_t> buf(n);
        co_await s.read_exact(buf);
      }(s, n));
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }

  bool held_becomes(std::size_t n) {
    return eventually([&] { return server->held_bytes_for_testing() == n; });
  }
};

TEST_F(HeldBounds, NewestStreamsAreStoppedBeyondAConnectionsBound) {
  auto [mine, theirs] = connect(*client);
  // 40 KiB on each of four streams, one after another: only the first fits
  // in 64 KiB.
  std::vector<Stream> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(send_unfinished(mine, 40 * KiB));
  EXPECT_TRUE(held_becomes(40 * KiB)) << server->held_bytes_for_testing();
  std::vector<Stream> got;
  for (int i = 0; i < 4; ++i) got.push_back(accept_stream(theirs));
  EXPECT_EQ(read_error(got[0], 40 * KiB), "");
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(read_error(got[i], 1), "stream stopped: too many request bytes held") << i;
  }
  // Released, the first stream's bytes are given back.
  got[0].release();
  EXPECT_TRUE(held_becomes(0)) << server->held_bytes_for_testing();
}

TEST_F(HeldBounds, AnAuthenticatedPeerMayHoldMoreAndOthersGiveWayFirst) {
  auto [mine, theirs] = connect(*client);
  theirs.mark_authenticated();
  std::vector<Stream> sent;
  for (int i = 0; i < 3; ++i) sent.push_back(send_unfinished(mine, 40 * KiB));
  EXPECT_TRUE(held_becomes(120 * KiB)) << server->held_bytes_for_testing();

  // A second peer within its own 64 KiB, but the endpoint's 160 KiB are
  // exceeded: the peer that has not authenticated gives way, though it
  // holds less.
  auto other = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId));
  auto [second, second_theirs] = connect(*other);
  Stream stranger = send_unfinished(second, 60 * KiB);
  EXPECT_TRUE(held_becomes(120 * KiB)) << server->held_bytes_for_testing();
  Stream stopped = accept_stream(second_theirs);
  EXPECT_EQ(read_error(stopped, 1), "stream stopped: too many request bytes held");
  for (int i = 0; i < 3; ++i) {
    Stream s = accept_stream(theirs);
    EXPECT_EQ(read_error(s, 40 * KiB), "") << i;
  }

  // A connection that ends gives back what it held.
  theirs.close();
  EXPECT_TRUE(held_becomes(0)) << server->held_bytes_for_testing();
  other->close();
}

}  // namespace
}  // namespace kavri::net::testing
