// Admission of incoming connections under hostile load: Retry once many
// handshakes are half-open, the incoming handshake time-out, the limit per
// remote address, eviction when the table is full, and what a peer gets
// before it logs in (a deadline and a few streams).
#include <gtest/gtest.h>

#include <mutex>

#include "engine/net/framing.h"
#include "tests/net/initial_forger.h"
#include "tests/net/net_support.h"
#include "tests/support/temp_dir.h"

namespace kavri::net::testing {
namespace {

// What became of the handshakes of the incoming connections.
struct Outcomes {
  std::mutex mu;
  std::vector<std::string> failures;
  int established = 0;

  int count_established() {
    std::lock_guard lock(mu);
    return established;
  }
  std::vector<std::string> failed() {
    std::lock_guard lock(mu);
    return failures;
  }
};

// Serves every connection: records its handshake's outcome, then echoes
// each stream's bytes back. A stream that says "hello" logs its peer in.
asio::awaitable<void> echo_server(std::shared_ptr<QuicEndpoint> ep, std::shared_ptr<Outcomes> out) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    Connection conn = co_await ep->accept();
    spawn_detached(ex, [](Connection c, std::shared_ptr<Outcomes> out) -> asio::awaitable<void> {
      try {
        co_await c.handshake();
      } catch (const Error& e) {
        std::lock_guard lock(out->mu);
        out->failures.push_back(e.message());
        co_return;
      }
      {
        std::lock_guard lock(out->mu);
        ++out->established;
      }
      for (;;) {
        Stream s = co_await c.accept_bi();
        std::string all;
        std::vector<std::uint8_t> buf(4096);
        for (;;) {
          size_t n = co_await s.read(buf);
          if (n == 0) break;
          all.append(reinterpret_cast<const char*>(buf.data()), n);
        }
        if (all == "hello") c.mark_authenticated();
        co_await s.write_all(std::move(all));
        co_await s.finish();
      }
    }(std::move(conn), out));
  }
}

asio::awaitable<std::string> echo(Connection& conn, std::string text) {
  Stream s = co_await conn.open_bi();
  co_await s.write_all(std::move(text));
  co_await s.finish();
  std::string all;
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    size_t n = co_await s.read(buf);
    if (n == 0) break;
    all.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  co_return all;
}

// How the connection ended, once it has (as the peer's close says).
asio::awaitable<std::string> closing_error(Connection& conn) {
  try {
    co_await conn.accept_bi();
  } catch (const Error& e) {
    co_return e.message();
  }
  co_return "a stream came";
}

class Admission : public TwoEndpoints {
 protected:
  void SetUp() override {
    TwoEndpoints::SetUp();
    rt.spawn(echo_server(server, outcomes));
  }
  detail::EndpointTuning tuning() const override { return server_tuning; }

  // Sends one forged Initial from `from` to the server.
  void forge(const RawUdp& from, std::span<const std::uint8_t> token = {}) {
    sockaddr_in to = ipv4("127.0.0.1", server->local_port());
    from.send_to(to, forger.initial(from.local(), to, kServerId, token));
  }
  // Connects `dialer` to the server and checks one echo (of "hello": the
  // peer logs in).
  Connection connect_and_echo(QuicEndpoint& dialer, std::uint16_t port = 0, std::string text = "ping") {
    if (port == 0) port = server->local_port();
    return run(rt, [&]() -> asio::awaitable<Connection> {
      Connection c = co_await connect_to_peer(dialer, loopback(port), kServerId);
      std::string got = co_await echo(c, text);
      EXPECT_EQ(got, text);
      co_return c;
    }());
  }
  Connection connect_and_log_in(QuicEndpoint& dialer) { return connect_and_echo(dialer, 0, "hello"); }

  detail::EndpointTuning server_tuning;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();
  InitialForger forger;
};

class AdmissionAlwaysRetry : public Admission {
 protected:
  void SetUp() override {
    server_tuning.retry_from = 0;
    Admission::SetUp();
  }
};

TEST_F(AdmissionAlwaysRetry, OurClientFollowsARetryAndConnects) {
  Relay relay(server->local_port());
  Connection c = connect_and_echo(*client, relay.port());
  EXPECT_GE(relay.retries.load(), 1);
  EXPECT_EQ(outcomes->count_established(), 1);
}

TEST_F(Admission, AnInitialWithAForgedRetryTokenGetsNoState) {
  RawUdp from("127.0.0.2");
  std::vector<std::uint8_t> token(80);
  random::fill(token);
  token[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
  forge(from, token);
  // The same sender without a token is admitted (below the Retry
  // threshold), which shows its first datagram was read and refused.
  forge(from);
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() == 1; }));
  Connection honest = connect_and_echo(*client);
  EXPECT_EQ(server->connection_count_for_testing(), 2u);
}

// A well-formed Initial header around random bytes: it passes the header
// check, then fails to decrypt.
std::vector<std::uint8_t> junk_initial() {
  std::vector<std::uint8_t> junk(1200);
  random::fill(junk);
  size_t k = 0;
  junk[k++] = 0xc3;  // long header, Initial, 4-byte packet number
  junk[k++] = 0, junk[k++] = 0, junk[k++] = 0, junk[k++] = 1;
  junk[k++] = 18;  // destination id length (the bytes stay random)
  k += 18;
  junk[k++] = 16;  // source id length
  k += 16;
  junk[k++] = 0;  // no token
  size_t rest = junk.size() - (k + 2);
  junk[k++] = static_cast<std::uint8_t>(0x40 | (rest >> 8));
  junk[k++] = static_cast<std::uint8_t>(rest & 0xff);
  return junk;
}

TEST_F(Admission, InitialsThatDoNotDecryptNeverReachTheApplication) {
  RawUdp from("127.0.0.2");
  sockaddr_in to = ipv4("127.0.0.1", server->local_port());
  for (int i = 0; i < 200; ++i) from.send_to(to, junk_initial());
  Connection honest = connect_and_echo(*client);
  EXPECT_EQ(outcomes->count_established(), 1);
  EXPECT_TRUE(outcomes->failed().empty()) << outcomes->failed().size() << " junk connections were handed over";
  EXPECT_EQ(server->connection_count_for_testing(), 1u);
}

class AdmissionShortHandshake : public Admission {
 protected:
  void SetUp() override {
    server_tuning.incoming_handshake_timeout = std::chrono::milliseconds(300);
    Admission::SetUp();
  }
};

TEST_F(AdmissionShortHandshake, AStalledIncomingHandshakeIsDroppedLongBeforeTheIdleTimeOut) {
  RawUdp from("127.0.0.2");
  forge(from);
  // The idle time-out is still 30 s; the handshake limit ends it first.
  EXPECT_TRUE(eventually([&] { return !outcomes->failed().empty(); }, 10s));
  EXPECT_EQ(outcomes->failed(), std::vector<std::string>{"timed out"});
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() == 0; }));
  // Established connections are not bound by it.
  Connection honest = connect_and_echo(*client);
  EXPECT_EQ(outcomes->count_established(), 1);
}

class AdmissionPerAddress : public Admission {
 protected:
  void SetUp() override {
    server_tuning.max_per_address = 4;
    server_tuning.max_unproved_per_address = 2;
    Admission::SetUp();
  }
  // A dialler that gives up after 0.8 s of silence.
  std::shared_ptr<QuicEndpoint> impatient() {
    return QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId),
                              detail::EndpointTuning{std::chrono::milliseconds(800)});
  }
};

TEST_F(AdmissionPerAddress, OneRemoteAddressGetsAtMostItsShare) {
  RawUdp a("127.0.0.2"), b("127.0.0.3");
  for (int i = 0; i < 10; ++i) forge(a);
  for (int i = 0; i < 2; ++i) forge(b);
  // Two unproved handshakes per address get state; the rest a Retry.
  EXPECT_TRUE(eventually([&] { return server->connection_count_for_testing() == 4; }));
  Connection honest = connect_and_echo(*client);
  EXPECT_EQ(server->connection_count_for_testing(), 2u + 2u + 1u);
}

// First flights sent under the honest client's own address (127.0.0.1)
// hold none of its places: each connection that proves the address takes
// the place of one that has not, and a closed one gives its place back.
TEST_F(AdmissionPerAddress, FirstFlightsUnderAnAddressHoldNoneOfItsPlaces) {
  RawUdp forged("127.0.0.1");
  for (int i = 0; i < 10; ++i) forge(forged);
  ASSERT_TRUE(eventually([&] { return server->connection_count_for_testing() == 2; }));
  std::vector<Connection> mine;
  for (int i = 0; i < 4; ++i) mine.push_back(connect_and_echo(*client));
  EXPECT_TRUE(eventually([&] { return outcomes->failed().size() == 2; }));
  EXPECT_EQ(outcomes->failed(),
            std::vector<std::string>(2, "connection dropped: its address was proved by another"));
  EXPECT_EQ(outcomes->count_established(), 4);
  // The address's four places are taken: a fifth is not admitted.
  auto other = impatient();
  try {
    run(rt, connect_to_peer(*other, loopback(server->local_port()), kServerId), 10s);
    ADD_FAILURE() << "a fifth connection was admitted";
  } catch (const Error& e) {
    EXPECT_EQ(chain_text(e), "Failed to establish QUIC connection to peer / timed out");
  }
  // One closed: its place is free at once.
  mine.front().close();
  mine.erase(mine.begin());
  Connection again = connect_and_echo(*client);
  EXPECT_EQ(outcomes->count_established(), 5);
  other.reset();
}

class AdmissionSmallTable : public Admission {
 protected:
  void SetUp() override {
    server_tuning.max_connections = 4;
    Admission::SetUp();
  }
};

TEST_F(AdmissionSmallTable, AFullTableEvictsTheOldestHalfOpenNeverALoggedIn) {
  Connection c1 = connect_and_log_in(*client);
  Connection c2 = connect_and_log_in(*client);
  RawUdp from("127.0.0.2");
  forge(from);
  forge(from);
  ASSERT_TRUE(eventually([&] { return server->connection_count_for_testing() == 4; }));
  // Full: each new client takes the place of one half-open handshake.
  Connection c3 = connect_and_log_in(*client);
  Connection c4 = connect_and_log_in(*client);
  EXPECT_TRUE(eventually([&] { return outcomes->failed().size() == 2; }));
  EXPECT_EQ(outcomes->failed(),
            std::vector<std::string>(2, "connection dropped: too many incoming handshakes"));
  // Full of connections whose peers logged in: a fifth client is not
  // admitted.
  auto other = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId),
                                  detail::EndpointTuning{std::chrono::milliseconds(800)});
  try {
    run(rt, connect_to_peer(*other, loopback(server->local_port()), kServerId), 10s);
    ADD_FAILURE() << "a fifth connection was admitted";
  } catch (const Error& e) {
    EXPECT_EQ(chain_text(e), "Failed to establish QUIC connection to peer / timed out");
  }
  // The four established connections still serve.
  for (Connection* c : {&c1, &c2, &c3, &c4}) {
    std::string got = run(rt, echo(*c, "still here"));
    EXPECT_EQ(got, "still here");
  }
  EXPECT_EQ(outcomes->count_established(), 4);
  other.reset();
}

// Sends a packet of an unknown version from `from` and waits for the
// Version Negotiation that answers it: the server has then read every
// datagram that `from` sent before.
bool server_read_everything_from(const RawUdp& from, std::uint16_t port) {
  from.send_to(ipv4("127.0.0.1", port), unknown_version_packet());
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    auto got = from.receive(100ms);
    // A long header with version 0.
    if (got.size() >= 5 && (got[0] & 0x80) && got[1] == 0 && got[2] == 0 && got[3] == 0 && got[4] == 0) return true;
  }
  return false;
}

TEST_F(AdmissionSmallTable, AFullTableOfPeersThatHaveNotLoggedInMakesRoomForANewcomer) {
  std::vector<Connection> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(connect_and_echo(*client));
  // The newcomer proves its address (Retry), and the oldest of those that
  // have not logged in is closed for it.
  Connection c = connect_and_log_in(*client);
  EXPECT_EQ(run(rt, closing_error(waiting.front())), "connection closed by peer: application error 0");
  for (size_t i = 1; i < waiting.size(); ++i) EXPECT_EQ(run(rt, echo(waiting[i], "still here")), "still here");
  EXPECT_EQ(outcomes->count_established(), 5);
  EXPECT_EQ(server->connection_count_for_testing(), 4u);
}

TEST_F(AdmissionSmallTable, ANewcomerThatIsDroppedAfterAllTakesNobodysPlace) {
  RawUdp from("127.0.0.2");
  for (int i = 0; i < 4; ++i) forge(from);
  ASSERT_TRUE(eventually([&] { return server->connection_count_for_testing() == 4; }));
  // The table is full of handshakes. A first packet that does not decrypt
  // would take the oldest one's place, but it is dropped: the handshake
  // stays.
  RawUdp junk_from("127.0.0.3");
  junk_from.send_to(ipv4("127.0.0.1", server->local_port()), junk_initial());
  ASSERT_TRUE(server_read_everything_from(junk_from, server->local_port()));
  EXPECT_EQ(server->connection_count_for_testing(), 4u);
  // A real newcomer does take the place of the oldest.
  Connection c = connect_and_echo(*client);
  EXPECT_TRUE(eventually([&] { return outcomes->failed().size() == 1; }));
  EXPECT_EQ(outcomes->failed(), std::vector<std::string>{"connection dropped: too many incoming handshakes"});
  EXPECT_EQ(server->connection_count_for_testing(), 4u);
}

TEST_F(Admission, APeerGetsOnlyTheStreamsALoginNeedsUntilItLogsIn) {
  Connection c = run(rt, connect_to_peer(*client, loopback(server->local_port()), kServerId));
  EXPECT_EQ(run(rt, c.streams_left_for_testing()), 4u);
  // Streams used before the login are not given back as they close.
  EXPECT_EQ(run(rt, echo(c, "ping")), "ping");
  EXPECT_EQ(run(rt, echo(c, "ping")), "ping");
  EXPECT_EQ(run(rt, c.streams_left_for_testing()), 2u);
  // Once it logged in, the usual hundred at once.
  EXPECT_EQ(run(rt, echo(c, "hello")), "hello");
  std::uint64_t left = 0;
  EXPECT_TRUE(eventually([&] { return (left = run(rt, c.streams_left_for_testing())) == 100; })) << left;
  std::vector<Stream> open;
  for (int i = 0; i < 100; ++i) open.push_back(run(rt, c.open_bi()));
  EXPECT_EQ(run(rt, c.streams_left_for_testing()), 0u);
}

class AdmissionShortLogin : public Admission {
 protected:
  void SetUp() override {
    server_tuning.login_timeout = std::chrono::milliseconds(1500);
    Admission::SetUp();
  }
};

TEST_F(AdmissionShortLogin, APeerThatNeverLogsInIsClosedAfterTheDeadlineKeepAlivesOrNot) {
  // Both peers send PINGs well within the idle time-out.
  detail::EndpointTuning keeping;
  keeping.keep_alive = std::chrono::milliseconds(100);
  auto dialler = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId), keeping);
  Connection member = run(rt, [&]() -> asio::awaitable<Connection> {
    Connection c = co_await connect_to_peer(*dialler, loopback(server->local_port()), kServerId);
    EXPECT_EQ(co_await echo(c, "hello"), "hello");
    co_return c;
  }());
  Connection silent = connect_and_echo(*dialler);
  // The one that never logged in is closed once its time is up.
  EXPECT_EQ(run(rt, closing_error(silent)), "connection closed by peer: application error 0");
  // The one that logged in had the earlier deadline, and stays.
  EXPECT_EQ(run(rt, echo(member, "still here")), "still here");
  EXPECT_EQ(outcomes->count_established(), 2);
  member = Connection();
  silent = Connection();
  dialler.reset();
}

class AdmissionNoLoginDeadline : public Admission {
 protected:
  void SetUp() override {
    // Nobody leaves by the login deadline here: every place that frees up
    // is made by admission.
    server_tuning.login_timeout = std::chrono::hours(1);
    Admission::SetUp();
  }
};

TEST_F(AdmissionNoLoginDeadline, SixteenAddressesOfPeersThatNeverLogInLeaveRoomForAnHonestOne) {
  // The server is dialled on 127.0.0.2 to .17, each answering as itself, so
  // that its peers come from sixteen addresses; 64 connections from each
  // fill its table (1024). They keep alive and never log in.
  constexpr int kAddresses = 16, kPerAddress = 64;
  for (int i = 2; i < 2 + kAddresses; ++i) {
    std::string ip = "127.0.0." + std::to_string(i);
    kavri::testing::run_command("ip route replace local " + ip + " dev lo src " + ip + " table local");
  }
  detail::EndpointTuning keeping;
  keeping.keep_alive = std::chrono::seconds(1);
  auto crowd = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity("node_c20bdc20bdc20bdc"), keeping);
  auto held = std::make_shared<std::vector<Connection>>();
  auto mu = std::make_shared<std::mutex>();
  // One dialler per address, one handshake after another (a failed one is
  // tried again), so that a slow machine times none of them out.
  for (int i = 0; i < kAddresses; ++i) {
    auto to = records::SocketAddress::v4({127, 0, 0, static_cast<std::uint8_t>(2 + i)}, server->local_port());
    rt.spawn([](std::shared_ptr<QuicEndpoint> ep, records::SocketAddress to, std::shared_ptr<std::vector<Connection>> held,
                std::shared_ptr<std::mutex> mu) -> asio::awaitable<void> {
      for (int k = 0; k < kPerAddress;) {
        Connection c;
        try {
          c = co_await connect_to_peer(*ep, to, kServerId);
        } catch (const Error&) {
          continue;
        }
        std::lock_guard lock(*mu);
        held->push_back(std::move(c));
        ++k;
      }
    }(crowd, to, held, mu), "crowd dialler");
  }
  auto established = [&] {
    std::lock_guard lock(*mu);
    return held->size();
  };
  ASSERT_TRUE(eventually([&] { return established() == size_t{kAddresses * kPerAddress}; }, 180s))
      << established() << " connections of the crowd";
  ASSERT_EQ(server->connection_count_for_testing(), 1024u);
  // An honest peer from another address: it proves its address (Retry),
  // takes the place of the oldest that never logged in, and is answered.
  auto honest = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId),
                                   detail::EndpointTuning{std::chrono::milliseconds(5000)});
  std::string reply = run(rt, [&]() -> asio::awaitable<std::string> {
    Connection c = co_await connect_to_peer(*honest, loopback(server->local_port()), kServerId);
    co_return co_await echo(c, "hello");
  }(), 10s);
  EXPECT_EQ(reply, "hello");
  EXPECT_EQ(server->connection_count_for_testing(), 1024u);
  {
    std::lock_guard lock(*mu);
    held->clear();
  }
  crowd->close();
  crowd.reset();
  honest.reset();
}

}  // namespace
}  // namespace kavri::net::testing
