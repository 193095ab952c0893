// Admission of incoming connections under hostile load: Retry once many
// handshakes are half-open, the incoming handshake time-out, the limit per
// remote address, and eviction when the table is full.
#include <gtest/gtest.h>

#include <mutex>

#include "engine/net/framing.h"
#include "tests/net/initial_forger.h"
#include "tests/net/net_support.h"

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
// each stream's bytes back.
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
  // Connects `dialer` to the server and checks one echo.
  Connection connect_and_echo(QuicEndpoint& dialer, std::uint16_t port = 0) {
    if (port == 0) port = server->local_port();
    return run(rt, [&]() -> asio::awaitable<Connection> {
      Connection c = co_await connect_to_peer(dialer, loopback(port), kServerId);
      std::string got = co_await echo(c, "ping");
      EXPECT_EQ(got, "ping");
      co_return c;
    }());
  }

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

TEST_F(Admission, InitialsThatDoNotDecryptNeverReachTheApplication) {
  // Well-formed Initial headers around random bytes: they pass the header
  // check, then fail to decrypt.
  RawUdp from("127.0.0.2");
  sockaddr_in to = ipv4("127.0.0.1", server->local_port());
  std::vector<std::uint8_t> junk(1200);
  for (int i = 0; i < 200; ++i) {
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
    from.send_to(to, junk);
  }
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

TEST_F(AdmissionSmallTable, AFullTableEvictsTheOldestHalfOpenNeverAnEstablished) {
  Connection c1 = connect_and_echo(*client);
  Connection c2 = connect_and_echo(*client);
  RawUdp from("127.0.0.2");
  forge(from);
  forge(from);
  ASSERT_TRUE(eventually([&] { return server->connection_count_for_testing() == 4; }));
  // Full: each new client takes the place of one half-open handshake.
  Connection c3 = connect_and_echo(*client);
  Connection c4 = connect_and_echo(*client);
  EXPECT_TRUE(eventually([&] { return outcomes->failed().size() == 2; }));
  EXPECT_EQ(outcomes->failed(),
            std::vector<std::string>(2, "connection dropped: too many incoming handshakes"));
  // Full of established connections: a fifth client is not admitted.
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

}  // namespace
}  // namespace kavri::net::testing
