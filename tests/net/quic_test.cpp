// The QUIC endpoint, connections and streams, with raw bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <asio/detached.hpp>

#include "engine/net/framing.h"
#include "engine/net/tls_session.h"
#include "tests/net/net_support.h"

namespace kavri::net::testing {
namespace {

// Builds n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw, so
// the same size and seed always rebuild the same request and a test can derive the expected reply
// from it.
std::string pattern(size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Collects everything the peer sends until read returns zero, which marks the peer's end of
// stream; a reset or a closed connection arrives as an exception from read instead, as the reset
// and time-out tests below rely on. Reads go through a 64 KiB buffer, so the 5,000,000-byte case
// takes many reads.
asio::awaitable<std::string> read_to_end(Stream& s) {
  std::string out;
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    size_t n = co_await s.read(buf);
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_return out;
}

// Serves every stream of every connection: reads the request to its end,
// answers with the bytes reversed, finishes.
asio::awaitable<void> reverse_server(std::shared_ptr<QuicEndpoint> ep) {
  // Gives every accepted connection its own detached task and every stream on it another, so one
  // stream that never finishes does not delay the others; the accept loop never returns normally.
  // The serving task of the last test differs: it answers one stream at a time.
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Connection conn = co_await accept_logged_in(*ep);
    spawn_detached(ex, [](Connection c) -> asio::awaitable<void> {
      co_await c.handshake();
      auto ex2 = co_await asio::this_coro::executor;
      for (;;) {
        Stream s = co_await c.accept_bi();
        // The coroutine lambdas capture nothing and take the connection and the stream as
        // parameters, because a coroutine frame keeps its own copies of its parameters but not of
        // a lambda's captures; the spawned task thus owns what it serves after the loop moves on.
        spawn_detached(ex2, [](Stream st) -> asio::awaitable<void> {
          std::string req = co_await read_to_end(st);
          std::reverse(req.begin(), req.end());
          co_await st.write_all(std::move(req));
          // finish ends the reply, so the client's read_to_end returns instead of waiting.
          co_await st.finish();
        }(std::move(s)));
      }
    }(std::move(conn)));
  }
}

// Opens one bidirectional stream per call. The finish after the request is what lets the serving
// side's read_to_end return; without it the server would wait for more bytes and the reply would
// never come.
asio::awaitable<std::string> exchange(Connection& conn, std::string req) {
  Stream s = co_await conn.open_bi();
  co_await s.write_all(std::move(req));
  co_await s.finish();
  co_return co_await read_to_end(s);
}

using QuicStreams = TwoEndpoints;

// The seed is the size itself, so each size gets its own bytes; the largest case spans more than
// one window, per the test's name. Sizes are compared first so a mismatch reports the lengths,
// while contents go through EXPECT_TRUE to avoid printing megabytes.
TEST_F(QuicStreams, ExchangesBytesBothWaysIncludingMoreThanOneWindow) {
  rt.spawn(reverse_server(server));
  run(rt, [&]() -> asio::awaitable<void> {
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    for (size_t size : {size_t{1}, size_t{1000}, size_t{5'000'000}}) {
      std::string req = pattern(size, static_cast<std::uint32_t>(size));
      std::string want(req.rbegin(), req.rend());
      std::string got = co_await exchange(conn, req);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "size " << size;
    }
  }());
}

// write_last: the data and the end of the sending side in one operation,
// for empty, small and larger-than-a-window data; the stream takes no more
// writes after it.
TEST_F(QuicStreams, WriteLastSendsTheDataAndEndsTheSendingSide) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // This server answers with write_last, which sends the data and ends the stream in one step,
    // in place of write_all then finish; the client sends its request the same way.
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      co_await c.handshake();
      for (;;) {
        Stream s = co_await c.accept_bi();
        std::string req = co_await read_to_end(s);
        std::reverse(req.begin(), req.end());
        co_await s.write_last(std::move(req));
      }
    }(server), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    // Size 0 checks that write_last with nothing to send still ends the stream, so the reply is
    // empty rather than a hang; the seeds are size plus 7, e.g. 7 for the empty case.
    for (size_t size : {size_t{0}, size_t{1}, size_t{1000}, size_t{3'000'000}}) {
      std::string req = pattern(size, static_cast<std::uint32_t>(size + 7));
      std::string want(req.rbegin(), req.rend());
      Stream s = co_await conn.open_bi();
      co_await s.write_last(req);
      try {
        // A write after write_last must throw "stream already finished"; the reply is still read
        // and checked afterwards, so the failed write must leave the stream's receiving side
        // intact.
        co_await s.write_all(std::string("more"));
        ADD_FAILURE() << "a write after write_last succeeded";
      } catch (const Error& e) {
        EXPECT_EQ(e.message(), "stream already finished");
      }
      std::string got = co_await read_to_end(s);
      EXPECT_EQ(got.size(), want.size());
      EXPECT_TRUE(got == want) << "size " << size;
    }
  }());
}

// Both endpoints run an accept loop and also dial: a goes from client to server and b the other
// way, each naming the other side's id, so one bound endpoint serves and connects at the same
// time.
TEST_F(QuicStreams, OneEndpointDialsAndServesAtOnce) {
  rt.spawn(reverse_server(server));
  rt.spawn(reverse_server(client));
  run(rt, [&]() -> asio::awaitable<void> {
    Connection a = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    Connection b = co_await connect_to_peer(*server, loopback(client->local_port()), kClientId);
    {
      std::string got_ = co_await exchange(a, "abc");
      EXPECT_EQ(got_, "cba");
    }
    {
      std::string got_ = co_await exchange(b, "xyz");
      EXPECT_EQ(got_, "zyx");
    }
  }());
}

TEST_F(QuicStreams, HundredFiftyConcurrentStreamsAllComplete) {
  // The peer allows 100 open streams; the rest wait for closed ones.
  rt.spawn(reverse_server(server));
  run(rt, [&]() -> asio::awaitable<void> {
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    auto ex = co_await asio::this_coro::executor;
    // The counters live in shared_ptrs handed to each detached task, so every task holds them
    // whatever the order in which the tasks complete.
    auto done = std::make_shared<std::atomic<int>>(0);
    auto bad = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 150; ++i) {
      // 150 streams against the peer's limit of 100, so at least 50 opens wait for earlier streams
      // to close. The completion handler counts a thrown exception as bad, so done plus bad still
      // reaches 150 and the polling loop ends.
      asio::co_spawn(ex, [](Connection c, int i, auto done, auto bad) -> asio::awaitable<void> {
        std::string req = "request " + std::to_string(i);
        std::string want(req.rbegin(), req.rend());
        std::string got = co_await exchange(c, req);
        if (got != want) ++*bad;
        ++*done;
      }(conn, i, done, bad), [bad](std::exception_ptr e) { if (e) ++*bad, std::printf("x\n"); });
    }
    while (*done + *bad < 150) co_await sleep_for(10ms);
    // Zero bad means every reply matched its own request, so no stream's bytes were mixed with
    // another's.
    EXPECT_EQ(*bad, 0);
  }());
}

// Streams accepted by a serving task on the runtime's threads, handed to
// the test body under a lock; once closed, later streams are dropped.
struct AcceptedStreams {
  // Guards streams and closed: the serving task pushes under it from a runtime thread while the
  // test body reads.
  std::mutex mu;
  std::vector<Stream> streams;
  bool closed = false;

  size_t size() {
    std::lock_guard lock(mu);
    return streams.size();
  }
  // Moves the stream out but leaves its moved-from slot in the vector, so the other streams keep
  // their indices and size still counts it; at throws on an index that is not there.
  Stream take(size_t i) {
    std::lock_guard lock(mu);
    return std::move(streams.at(i));
  }
  // Swaps the streams into a local vector under the lock, so they are destroyed when gone leaves
  // scope, after the lock is released; the serving task's push, which takes the same lock, is not
  // held while they are torn down.
  void close() {
    std::vector<Stream> gone;
    {
      std::lock_guard lock(mu);
      closed = true;
      gone.swap(streams);
    }
  }
};

TEST_F(QuicStreams, HundredOpenStreamsHoldTheLimitUntilOneCloses) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto accepted = std::make_shared<AcceptedStreams>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep, auto acc) -> asio::awaitable<void> {
      // Each accepted stream is kept, not served, so the server closes none of the 100 until the
      // test frees one.
      Connection c = co_await accept_logged_in(*ep);
      co_await c.handshake();
      for (;;) {
        Stream s = co_await c.accept_bi();
        // The closed check and the push happen under one lock, so a stream accepted while close
        // runs is either swapped out by it or dropped, never left behind in the vector.
        std::lock_guard lock(acc->mu);
        if (!acc->closed) acc->streams.push_back(std::move(s));
      }
    }(server, accepted), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    std::vector<Stream> streams;
    for (int i = 0; i < 100; ++i) {
      streams.push_back(co_await conn.open_bi());
      co_await streams.back().write_all(std::string("x"));  // the peer learns of it
    }
    // The 101st open waits for credit.
    auto opened = std::make_shared<std::atomic<bool>>(false);
    // The 101st open runs in a separate task because the open itself is expected to wait; opened
    // records whether it ever returned.
    asio::co_spawn(ex, [](Connection c, auto opened) -> asio::awaitable<void> {
      Stream s = co_await c.open_bi();
      *opened = true;
    }(conn, opened), asio::detached);
    while (accepted->size() < 100) co_await sleep_for(10ms);
    // The peer has seen all 100 streams, so the limit is in force: the
    // 101st stays unopened until a slot is freed below.
    EXPECT_FALSE(*opened);
    // Finishing one stream on both sides frees a slot.
    Stream first = accepted->take(0);
    // The client ends its side, then the server writes y and ends its own; the server's read then
    // yields exactly the x the client wrote before its end. The slot frees only once both
    // directions have ended.
    co_await streams[0].finish();
    co_await first.write_all(std::string("y"));
    co_await first.finish();
    {
      std::string got_ = co_await read_to_end(first);
      EXPECT_EQ(got_, "x");
    }
    while (!*opened) co_await sleep_for(10ms);
    // Drops the server's held streams and makes the serving task drop any later ones.
    accepted->close();
  }());
}

TEST_F(QuicStreams, ReadExactReportsAStreamThatFinishedEarly) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The server sends two bytes and ends its side, then waits for one byte from the client, so
    // its task and stream stay alive until the client's q arrives.
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      Stream s = co_await c.accept_bi();
      co_await s.write_all(std::string("ab"));
      co_await s.finish();
      std::uint8_t b[1];
      co_await s.read_exact(b);
    }(server), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    Stream s = co_await conn.open_bi();
    co_await s.write_all(std::string("q"));
    // Asking for four bytes when only two come before the end makes read_exact throw "stream
    // finished early" rather than return a short count.
    std::uint8_t buf[4];
    try {
      co_await s.read_exact(buf);
      ADD_FAILURE() << "read_exact succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "stream finished early");
    }
  }());
}

TEST_F(QuicStreams, FinishingAfterThePeerStoppedReadingSucceedsWhenAllWasSent) {
  // The serving side reads one whole frame, answers and releases the stream
  // before the request's FIN arrives (STOP_SENDING). The requester's later
  // finish() must not fail: the peer has everything.
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      for (;;) {
        Stream s = co_await c.accept_bi();
        std::uint8_t req[3];
        // Reads exactly the three request bytes and never waits for the request's end, then
        // answers, finishes and drops the stream while the requester's sending side is still open.
        co_await s.read_exact(req);
        co_await s.write_all(std::string("ok"));
        co_await s.finish();
      }
    }(server), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    Stream s = co_await conn.open_bi();
    co_await s.write_all(std::string("req"));
    std::string reply = co_await read_to_end(s);
    EXPECT_EQ(reply, "ok");
    // A write after the stop fails: on a second stream, write until the
    // peer's STOP_SENDING has arrived (it was sent after the first one's).
    Stream t = co_await conn.open_bi();
    co_await t.write_all(std::string("req"));
    co_await read_to_end(t);
    std::string error;
    auto until = std::chrono::steady_clock::now() + 10s;
    // Bounded by ten seconds; each successful attempt is followed by a 10 ms pause, so the loop
    // polls rather than spins.
    while (error.empty() && std::chrono::steady_clock::now() < until) {
      try {
        co_await t.write_all(std::string("more"));
      } catch (const Error& e) {
        error = e.message();
      }
      if (error.empty()) co_await sleep_for(10ms);
    }
    EXPECT_EQ(error, "stream stopped by peer");
    // The first stream's stop has arrived too by now; all its bytes were
    // sent, so finishing it succeeds.
    co_await s.finish();
  }());
}

TEST_F(QuicStreams, ADroppedUnfinishedStreamIsResetForThePeer) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      // The server writes "partial", pauses 50 ms and returns, dropping the stream without finish;
      // the client's read_to_end must then throw the reset with code 0, not end cleanly with the
      // partial bytes.
      Stream s = co_await c.accept_bi();
      co_await s.write_all(std::string("partial"));
      co_await sleep_for(50ms);
      // dropped here without finish()
    }(server), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    Stream s = co_await conn.open_bi();
    co_await s.write_all(std::string("q"));
    try {
      co_await read_to_end(s);
      ADD_FAILURE() << "read succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "stream reset by peer: error code 0");
    }
  }());
}

TEST_F(QuicStreams, DroppingTheLastConnectionHandleClosesWithApplicationErrorZero) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The serving task reports through a promise; the body polls its future with short sleeps
    // rather than blocking, so it does not hold one of the runtime's threads.
    auto result = std::make_shared<std::promise<std::string>>();
    auto fut = result->get_future();
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep, auto result) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      try {
        // The server serves one stream, then waits for a second that never comes; the client's
        // close makes that accept throw, and the message travels back through the promise.
        Stream first = co_await c.accept_bi();
        co_await read_to_end(first);
        co_await first.write_all(std::string("ok"));
        co_await first.finish();
        co_await c.accept_bi();
        result->set_value("accepted a second stream");
      } catch (const Error& e) {
        result->set_value(e.message());
      }
    }(server, result), asio::detached);
    {
      // conn is the only handle to the connection, so leaving these braces drops the last one and
      // closes the connection with application error 0.
      Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
      {
      std::string got_ = co_await exchange(conn, "hi");
      EXPECT_EQ(got_, "ok");
    }
    }
    while (fut.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    EXPECT_EQ(fut.get(), "connection closed by peer: application error 0");
  }());
  // Both sides forget the connection after their closing period.
  EXPECT_TRUE(eventually([&] {
    // Both counts reach zero only after each side's closing period, hence the polling with
    // eventually rather than an immediate check.
    return server->connection_count_for_testing() == 0 && client->connection_count_for_testing() == 0;
  }));
}

TEST_F(QuicStreams, ConnectRefusesUnusableAddressesAtOnce) {
  struct Case {
    records::SocketAddress addr;
    std::string name;
    std::string cause;
  };
  auto v6 = *records::SocketAddress::parse("[::1]:4000");
  // Each case must fail before anything is sent: a zero port, an IPv6 address, the unspecified
  // IPv4 address, an empty server name and a name with a space; the 2 s deadline fails the test if
  // any of them waits on the network.
  std::vector<Case> cases = {
      {loopback(0), kServerId, "invalid remote address: 127.0.0.1:0"},
      {v6, kServerId, "invalid remote address: [::1]:4000"},
      {records::SocketAddress::v4({0, 0, 0, 0}, 4000), kServerId,
       "invalid remote address: 0.0.0.0:4000"},
      {loopback(4000), "", "invalid server name: \"\""},
      {loopback(4000), "bad name", "invalid server name: \"bad name\""},
  };
  for (const auto& c : cases) {
    try {
      run(rt, connect_to_peer(*client, c.addr, c.name), 2s);
      ADD_FAILURE() << "connected to " << c.addr.to_string();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to initiate QUIC connection");
      // The cause list is compared whole, so each failure must carry exactly one cause under the
      // fixed outer message.
      EXPECT_EQ(e.causes(), std::vector<std::string>{c.cause});
    }
  }
}

TEST_F(QuicStreams, HandshakeFailuresAreReportedAsEstablishFailures) {
  struct Case {
    const char* what;
    std::shared_ptr<QuicEndpoint> dialer;
    std::string node_id;
    std::string cause_prefix;
  };
  // A client whose only application protocol is another one.
  auto other_alpn = QuicEndpoint::bind(rt.executor(), 0,
                                       detail::make_tls_identity_with_alpn(kClientId, "other-1"));
  // The wrong node id fails the dialing side's handshake, while a client offering only other-1 is
  // closed by the server; causes are matched by prefix, since rfind at position 0 returning 0 is a
  // starts-with test.
  std::vector<Case> cases = {
      {"wrong node id", client, "node_0000000000000000", "TLS handshake failed: alert 42"},
      {"other ALPN", other_alpn, kServerId, "connection closed by peer: TLS alert 120"},
  };
  for (const auto& c : cases) {
    try {
      run(rt, connect_to_peer(*c.dialer, loopback(server->local_port()), c.node_id), 10s);
      ADD_FAILURE() << c.what << ": connected";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "Failed to establish QUIC connection to peer") << c.what;
      ASSERT_EQ(e.causes().size(), 1u) << c.what;
      EXPECT_EQ(e.causes()[0].rfind(c.cause_prefix, 0), 0u) << c.what << ": " << e.causes()[0];
    }
  }
  // The right name over the same endpoint still works.
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, reverse_server(server), asio::detached);
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    {
      std::string got_ = co_await exchange(conn, "ok");
      EXPECT_EQ(got_, "ko");
    }
  }());
}

TEST_F(QuicStreams, LocalhostIsAlsoAcceptedAsTheServerName) {
  rt.spawn(reverse_server(server));
  run(rt, [&]() -> asio::awaitable<void> {
    // localhost as the server name passes in place of the server's node id.
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), "localhost");
    {
      std::string got_ = co_await exchange(conn, "12");
      EXPECT_EQ(got_, "21");
    }
  }());
}

class QuicShortIdle : public TwoEndpoints {
 protected:
  // Sets the first tuning field to 600 ms, which the tests below rely on as the idle time-out, so
  // silence ends a connection in well under a second.
  detail::EndpointTuning tuning() const override { return {std::chrono::milliseconds(600)}; }
};

TEST_F(QuicShortIdle, ASilentConnectionTimesOutOnBothSides) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server_error = std::make_shared<std::promise<std::string>>();
    auto fut = server_error->get_future();
    asio::co_spawn(ex, [](std::shared_ptr<QuicEndpoint> ep, auto out) -> asio::awaitable<void> {
      Connection c = co_await accept_logged_in(*ep);
      try {
        co_await c.accept_bi();
        out->set_value("stream");
      } catch (const Error& e) {
        out->set_value(e.message());
      }
    }(server, server_error), asio::detached);
    // Neither side opens a stream or sends anything, so both waits in accept_bi end only through
    // the idle time-out, each with "timed out".
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    try {
      co_await conn.accept_bi();
      ADD_FAILURE() << "accepted a stream";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "timed out");
    }
    while (fut.wait_for(0s) != std::future_status::ready) co_await sleep_for(10ms);
    EXPECT_EQ(fut.get(), "timed out");
  }());
  // The waiters learn of the time-out before the endpoints forget the
  // connection: wait for that too.
  EXPECT_TRUE(eventually([&] { return client->connection_count_for_testing() == 0; }));
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() == 0; }));
}

TEST_F(QuicShortIdle, DiallingWhereNothingAnswersFailsAfterTheIdleTimeOut) {
  // A bound UDP socket that never answers.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // A UDP socket bound to an ephemeral loopback port and never read: the handshake packets get no
  // answer, so the dial ends after the 600 ms idle time-out, well before the 10 s deadline.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  try {
    run(rt, connect_to_peer(*client, loopback(ntohs(sa.sin_port)), kServerId), 10s);
    ADD_FAILURE() << "connected";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Failed to establish QUIC connection to peer");
    // The outer message is the establish failure, not the initiate one of the address checks,
    // because the address itself was usable.
    EXPECT_EQ(e.causes(), std::vector<std::string>{"timed out"});
  }
  ::close(fd);
}

TEST_F(QuicShortIdle, APeerVanishingMidStreamFailsTheReaderAndIsForgotten) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto fut = done->get_future();
  rt.spawn([](std::shared_ptr<QuicEndpoint> ep, auto out) -> asio::awaitable<void> {
    Connection c = co_await accept_logged_in(*ep);
    Stream s = co_await c.accept_bi();
    try {
      co_await read_to_end(s);
      out->set_value("ended");
    } catch (const Error& e) {
      out->set_value(e.message());
    }
  }(server, done));
  // The client dials the relay's port, not the server's, so the relay can later cut the path.
  Relay relay(server->local_port());
  run(rt, [&]() -> asio::awaitable<void> {
    Connection conn = co_await connect_to_peer(*client, loopback(relay.port()), kServerId);
    Stream s = co_await conn.open_bi();
    co_await s.write_all(pattern(100000, 1));
    relay.forward = false;  // the peer is gone without a word
    // Handing conn and s to a detached task keeps the client from closing or resetting anything
    // when this body returns, so the server can learn of the loss only through its idle time-out.
    auto ex = co_await asio::this_coro::executor;
    // Keep conn and s alive in a task that never ends.
    asio::co_spawn(ex, [](Connection, Stream) -> asio::awaitable<void> {
      co_await sleep_for(1h);
    }(conn, std::move(s)), asio::detached);
  }());
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  // The server's read_to_end ends in "timed out" rather than "ended" or a reset, since nothing
  // from the client reached it after the cut.
  EXPECT_EQ(fut.get(), "timed out");
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() == 0; }));
}

TEST_F(QuicStreams, JunkDatagramsDoNotDisturbAConnection) {
  rt.spawn(reverse_server(server));
  // A steady stream of junk (bounded, so that a loaded machine still gets
  // the real packets through), stopped and joined on every way out.
  struct Junk {
    std::atomic<bool> stop{false};
    std::thread thread;
    // Setting stop and joining here stops the sender thread even when run throws or an assertion
    // returns early.
    ~Junk() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } junk;
  auto& stop = junk.stop;
  junk.thread = std::thread([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server->local_port());
    std::mt19937 gen(7);
    std::vector<std::uint8_t> buf(1500);
    unsigned sent = 0;
    while (!stop) {
      // Datagram lengths run from 0 to 1499 bytes, empty ones included.
      size_t n = gen() % buf.size();
      for (size_t i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(gen());
      // Some look like QUIC: long header with version 1, or a short header.
      if (n > 6 && gen() % 3 == 0) {
        // Keeps the low six bits and sets the top two, the QUIC long-header form with its fixed
        // bit; bytes 1 to 4 are version 1 in network order and byte 5 is a destination connection
        // id length from 0 to 20.
        buf[0] = static_cast<std::uint8_t>(0xc0 | (buf[0] & 0x3f));
        buf[1] = 0, buf[2] = 0, buf[3] = 0, buf[4] = 1;
        buf[5] = static_cast<std::uint8_t>(gen() % 21);
      }
      ::sendto(fd, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      if (++sent % 32 == 0) std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
  });
  run(rt, [&]() -> asio::awaitable<void> {
    Connection conn = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    // Exchanges 20,000-byte requests for three seconds; at least one round must complete, and each
    // reply must be its request reversed.
    auto end = std::chrono::steady_clock::now() + 3s;
    int rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
      std::string req = pattern(20000, static_cast<std::uint32_t>(rounds));
      std::string got = co_await exchange(conn, req);
      EXPECT_TRUE(got == std::string(req.rbegin(), req.rend()));
      ++rounds;
    }
    EXPECT_GT(rounds, 0);
  }());
  // Stopping and joining here ends the junk before the connection count is checked; the destructor
  // then finds the thread not joinable and skips the join.
  stop = true;
  junk.thread.join();
  // Junk never became a connection that stays.
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() <= 1; }));
}

TEST_F(QuicStreams, TruncatedAndCorruptedPacketsOfARealConnectionAreIgnored) {
  // With mangle, each client datagram reaches the server as a truncated copy, then a truncated and
  // corrupted copy, then the original, so every round sees damaged packets beside the real ones.
  Relay relay(server->local_port(), /*mangle=*/true);
  rt.spawn(reverse_server(server));
  run(rt, [&]() -> asio::awaitable<void> {
    Connection conn = co_await connect_to_peer(*client, loopback(relay.port()), kServerId);
    for (int i = 0; i < 20; ++i) {
      std::string req = pattern(50000, static_cast<std::uint32_t>(i));
      std::string got = co_await exchange(conn, req);
      EXPECT_TRUE(got == std::string(req.rbegin(), req.rend()));
    }
  }());
}

TEST_F(QuicStreams, APeerThatOpensStreamsAndNeverFinishesHoldsUpNobodyElse) {
  // The server answers streams one after another, like the engine does.
  rt.spawn([](std::shared_ptr<QuicEndpoint> ep) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      Connection conn = co_await accept_logged_in(*ep);
      // Each connection gets one task that reads a whole stream, echoes it and finishes before
      // accepting the next, so a stream that never ends stalls only its own connection's task.
      spawn_detached(ex, [](Connection c) -> asio::awaitable<void> {
        for (;;) {
          Stream s = co_await c.accept_bi();
          std::string req = co_await read_to_end(s);
          co_await s.write_all(std::move(req));
          co_await s.finish();
        }
      }(std::move(conn)));
    }
  }(server));
  run(rt, [&]() -> asio::awaitable<void> {
    Connection bad = co_await connect_to_peer(*client, loopback(server->local_port()), kServerId);
    std::vector<Stream> hanging;
    // The bad connection opens 100 streams, the peer's limit, and finishes none, so its serving
    // task waits on the first one's end forever.
    for (int i = 0; i < 100; ++i) {
      hanging.push_back(co_await bad.open_bi());
      co_await hanging.back().write_all(std::string("never finished"));
    }
    // A separate endpoint gives the second connection its own serving task on the server; its echo
    // must still arrive.
    auto other = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId));
    Connection good = co_await connect_to_peer(*other, loopback(server->local_port()), kServerId);
    {
      std::string got_ = co_await exchange(good, "still served");
      EXPECT_EQ(got_, "still served");
    }
  }());
}

}  // namespace
}  // namespace kavri::net::testing
