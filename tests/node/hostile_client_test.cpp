// A serving node under hostile clients: floods of half-open handshakes,
// masses of silent connections from one address, requests that announce
// half a gigabyte, and a crowd asking for manifests at once. In each case
// an honest peer must still connect and sync.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "engine/net/framing.h"
#include "engine/net/tls.h"
#include "tests/net/initial_forger.h"
#include "tests/node/node_fixture.h"

namespace kavri::testing {
namespace {

using namespace std::chrono_literals;
using net::testing::InitialForger;
using net::testing::RawUdp;
using net::testing::SpoofingSender;
using net::testing::ipv4;

constexpr const char* kHostileId = "node_0bad0bad0bad0bad";

std::size_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 30s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

asio::awaitable<void> hold_forever(net::Connection conn) {
  asio::steady_timer t(co_await asio::this_coro::executor, 1h);
  co_await t.async_wait(asio::use_awaitable);
  (void)conn;
}

class HostileClients : public TwoNodes {
 protected:
  void SetUp() override {
    TwoNodes::SetUp();
    for (int i = 0; i < 8; ++i) write_file(dir / "src" / ("f" + std::to_string(i)), std::string(50000 + i, 'a' + i));
    ticket = records::decode_pairing_ticket(share(dir / "src", "f"));
    // The honest peer dials the node's LAN address, so that it is another
    // remote address than the hostile ones on loopback.
    for (const auto& addr : ticket.direct_addresses) {
      if (addr.ip[0] != 127) lan = addr;
    }
  }
  void TearDown() override {
    if (hostile) hostile->close();
    hostile.reset();
    TwoNodes::TearDown();
  }

  // Joins with the LAN address only; the sync must finish within `deadline`.
  void honest_sync_succeeds(const std::string& into, std::chrono::seconds deadline = 60s) {
    records::PairingTicket t = ticket;
    t.direct_addresses = {*lan};
    auto running = std::async(std::launch::async, [&] {
      return rt->block_on(sync::sync_from_ticket(b, t, dir / into));
    });
    ASSERT_EQ(running.wait_for(deadline), std::future_status::ready) << "the honest sync did not finish";
    auto summary = running.get();
    EXPECT_EQ(summary.files_transferred, 8u);
    EXPECT_EQ(tree_of(dir / into), tree_of(dir / "src"));
  }

  std::size_t node_connections() { return a.transport->endpoint->connection_count_for_testing(); }

  records::PairingTicket ticket;
  std::optional<records::SocketAddress> lan;
  std::shared_ptr<net::QuicEndpoint> hostile;
};

TEST_F(HostileClients, ABurstOfHalfOpenHandshakesLeavesRoomForAnHonestPeer) {
  if (!lan) GTEST_SKIP() << "needs a LAN address beside loopback";
  // 1,100 first flights from 20 loopback hosts, 55 each, never followed up:
  // more than the node's table holds.
  InitialForger forger;
  std::vector<std::unique_ptr<RawUdp>> hosts;
  for (int i = 0; i < 20; ++i) hosts.push_back(std::make_unique<RawUdp>(("127.0.1." + std::to_string(i + 1)).c_str()));
  sockaddr_in to = ipv4("127.0.0.1", a.transport->local_port);
  std::vector<std::pair<const RawUdp*, std::vector<std::uint8_t>>> flights;
  for (int k = 0; k < 1100; ++k) {
    const RawUdp& host = *hosts[k % hosts.size()];
    flights.emplace_back(&host, forger.initial(host.local(), to, a.node_id));
  }
  for (const auto& [host, bytes] : flights) host->send_to(to, bytes);
  // A quarter of the table takes half-open handshakes (fewer when the
  // accept queue is momentarily full); the rest is asked to prove its
  // address first, which the flood never does. Wait until the flood has
  // been read, then the honest peer comes.
  EXPECT_TRUE(eventually([&] { return node_connections() >= 128; }));
  honest_sync_succeeds("copy");
  EXPECT_LE(node_connections(), 256u + 2u);
}

TEST_F(HostileClients, ForgedFirstFlightsUnderAPeersAddressDoNotLockItOut) {
  if (!lan) GTEST_SKIP() << "needs a LAN address beside loopback";
  // Genuine first flights of 64 connection attempts, sent again and again
  // as if from the honest peer's own address (from ports it does not use):
  // anyone on the path can do that, and the answers go to the peer, which
  // knows nothing of them.
  auto flights = net::testing::capture_first_flights(rt->executor(), a.node_id, 64);
  SpoofingSender spoof;
  const std::string peer_ip = lan->to_string().substr(0, lan->to_string().find(':'));
  const sockaddr_in node = ipv4(peer_ip.c_str(), a.transport->local_port);
  auto burst = [&] {
    for (size_t i = 0; i < flights.size(); ++i) {
      spoof.send(ipv4(peer_ip.c_str(), static_cast<std::uint16_t>(20000 + i)), node, flights[i]);
    }
  };
  burst();
  ASSERT_TRUE(eventually([&] { return node_connections() >= 4; }));
  std::atomic<bool> flooding{true};
  std::thread again([&] {
    while (flooding) {
      for (int i = 0; i < 50 && flooding; ++i) std::this_thread::sleep_for(10ms);
      burst();
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      t.join();
    }
  } stop{flooding, again};
  // The handshakes the flights start never finish, so they hold the node
  // for 10 s each: the peer must get in well before that.
  honest_sync_succeeds("copy", 8s);
}

TEST_F(HostileClients, SilentConnectionsFromOneAddressLeaveRoomForAnHonestPeer) {
  if (!lan) GTEST_SKIP() << "needs a LAN address beside loopback";
  hostile = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity(kHostileId));
  auto established = std::make_shared<std::atomic<int>>(0);
  auto target = records::SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
  for (int i = 0; i < 1100; ++i) {
    rt->spawn([](std::shared_ptr<net::QuicEndpoint> ep, records::SocketAddress to, std::string id,
                 std::shared_ptr<std::atomic<int>> established) -> asio::awaitable<void> {
      net::Connection c = co_await net::connect_to_peer(*ep, to, std::move(id));
      ++*established;
      co_await hold_forever(std::move(c));  // and never says a word
    }(hostile, target, a.node_id, established), "silent connection");
  }
  EXPECT_TRUE(eventually([&] { return established->load() >= 64; }, 60s));
  honest_sync_succeeds("copy");
  // One address got its 64 connections and no more. (A handshake that has
  // not proved the address yet gives its place to one that has, so a few
  // of the crowd may have finished their side just before the node dropped
  // them: the node's count is the one that tells.)
  EXPECT_TRUE(eventually([&] { return node_connections() == 64; }))
      << node_connections() << " connections on the node";
  EXPECT_GE(established->load(), 64);
}

TEST_F(HostileClients, RequestsAnnouncingHalfAGigabyteDoNotGrowTheNode) {
  if (!lan) GTEST_SKIP() << "needs a LAN address beside loopback";
  hostile = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity(kHostileId));
  auto target = records::SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
  std::vector<net::Connection> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(rt->block_on(net::connect_to_peer(*hostile, target, a.node_id)));
  const std::size_t idle = rss_bytes();

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      std::size_t now = rss_bytes();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(2ms);
    }
  });
  // Each hostile stream announces a 512 MiB request and then pushes 64 KiB
  // pieces until the node stops it (or 128 MiB have gone).
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto attack = [&](int streams_per_connection) {
    ended->store(0);
    for (auto& c : conns) {
      for (int s = 0; s < streams_per_connection; ++s) {
        rt->spawn([](net::Connection c, std::shared_ptr<std::atomic<int>> ended) -> asio::awaitable<void> {
          try {
            net::Stream st = co_await c.open_bi();
            std::uint32_t n = net::max_frame_len;
            std::string header{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                               static_cast<char>(n >> 8), static_cast<char>(n)};
            co_await st.write_all(std::move(header));
            for (int k = 0; k < 2048; ++k) co_await st.write_all(std::string(64 << 10, '{'));
          } catch (const std::exception&) {
          }
          ++*ended;
        }(c, ended), "oversized request");
      }
    }
    const int all = 4 * streams_per_connection;
    EXPECT_TRUE(eventually([&] { return ended->load() == all; }, 120s))
        << ended->load() << " of " << all << " hostile streams ended";
  };
  // One such request on each of four connections, then 25 at once on each,
  // so that those the handlers have not reached yet wait and fill what the
  // node buffers per connection.
  attack(1);
  attack(25);
  sampling = false;
  sampler.join();
  const std::size_t grew = peak > idle ? peak - idle : 0;
  std::printf("RSS idle %zu MiB, peak %zu MiB under four 512 MiB announcements\n", idle >> 20, peak.load() >> 20);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed memory in quarantine: RSS says nothing here.
  (void)grew;
#else
  EXPECT_LT(grew, std::size_t{64} << 20);
#endif
  honest_sync_succeeds("copy");
}

TEST_F(HostileClients, AHandshakeCompletesWhileTwelveManifestRequestsRun) {
  // Enough data that each manifest (a rescan that hashes every file) keeps
  // the serving side busy for a while.
  for (int i = 0; i < 24; ++i) write_file(dir / "src" / "big" / ("b" + std::to_string(i)), std::string(1 << 20, 'x' + i % 3));
  auto target = records::SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
  hostile = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity(kHostileId));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto manifests = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 12; ++i) {
    rt->spawn([](std::shared_ptr<net::QuicEndpoint> ep, records::SocketAddress to, records::PairingTicket t,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<int>> manifests) -> asio::awaitable<void> {
      net::Connection c = co_await net::connect_to_peer(*ep, to, t.node_id);
      records::WireMessage hello = records::Hello{kHostileId, t.folder_id, t.auth_token};
      co_await net::send_request(c, hello);
      while (!*stop) {
        records::WireMessage ask = records::RequestManifest{t.folder_id};
        records::WireMessage got = co_await net::send_request(c, ask);
        if (std::holds_alternative<records::ManifestResponse>(got)) ++*manifests;
      }
    }(hostile, target, ticket, stop, manifests), "manifest requester");
  }
  ASSERT_TRUE(eventually([&] { return manifests->load() >= 12; }, 60s));
  // A fresh peer's handshake and Hello while the twelve keep asking.
  auto other = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity("node_9009900990099009"));
  auto reply = rt->block_on([](std::shared_ptr<net::QuicEndpoint> ep, records::SocketAddress to,
                               records::PairingTicket t) -> asio::awaitable<records::WireMessage> {
    net::Connection c = co_await net::connect_to_peer(*ep, to, t.node_id);
    records::WireMessage hello = records::Hello{"node_9009900990099009", t.folder_id, t.auth_token};
    co_return co_await net::send_request(c, hello);
  }(other, target, ticket));
  EXPECT_EQ(reply, records::WireMessage(records::HelloAck{true, std::nullopt}));
  stop->store(true);
  other->close();
}

}  // namespace
}  // namespace kavri::testing
