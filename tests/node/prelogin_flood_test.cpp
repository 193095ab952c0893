// A sharing kavri program under peers that never log in: each connection
// opens 100 streams, announces a request of 1,048,575 bytes on each and
// sends 1,048,000 of them without ever finishing one. What the node holds
// for them is bounded: its resident memory stays close to what it was idle,
// and an honest peer's Hello is answered meanwhile. The node runs as a
// process of its own so that its memory is measured apart from the
// attackers'.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <asio/steady_timer.hpp>

#include "engine/net/framing.h"
#include "engine/net/tls.h"
#include "engine/records/tickets.h"
#include "engine/util/runtime.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace kavri::testing {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// `kavri share` running in the background, its output in a file.
class Sharer {
 public:
  explicit Sharer(const TempDir& dir) : out_(dir / "share.out") {
    write_file(dir / "Docs" / "a.txt", "a\n");
    std::vector<std::string> args = {KAVRI_BIN, "share", (dir / "Docs").string(), "--db-dir",
                                     (dir / "data").string()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0 && std::strncmp(*e, "KAVRI_LOG=", 10) != 0) env.emplace_back(*e);
    }
    // Under AddressSanitizer, freed memory waits in a quarantine of 256 MiB
    // before it is reused: keep it small, so that resident memory shows
    // what the program holds.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") +
                  "quarantine_size_mb=8:thread_local_quarantine_size_kb=256:detect_leaks=0");
    env.emplace_back("NO_COLOR=1");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw errno_error("fork");
    if (pid_ == 0) {
      // The program ends with the test, however the test ends.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::execve(KAVRI_BIN, argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Sharer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Sharer(const Sharer&) = delete;
  Sharer& operator=(const Sharer&) = delete;

  // The pairing ticket, once the program hosts.
  records::PairingTicket ticket() {
    std::string out;
    EXPECT_TRUE(eventually([&] { return (out = output()).find("Hosting...") != std::string::npos; }, 60s)) << out;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line) && line != "Pairing Ticket:") {
    }
    std::getline(lines, line);
    return records::decode_pairing_ticket(line);
  }

  // The program's resident memory, from /proc/PID/status.
  std::size_t rss() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    while (status >> key) {
      if (key == "VmRSS:") {
        std::size_t kib = 0;
        status >> kib;
        return kib << 10;
      }
      status.ignore(1 << 20, '\n');
    }
    return 0;
  }

 private:
  std::string output() const {
    std::ifstream in(out_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path out_;
  pid_t pid_ = -1;
};

// One stream of the flood: a 4-byte length of 1,048,575, then 1,048,000
// bytes in pieces, never finished. Ends when the node stops the stream.
asio::awaitable<void> unfinished_request(net::Connection conn, std::shared_ptr<std::atomic<int>> ended) {
  try {
    net::Stream s = co_await conn.open_bi();
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(1048575u >> (24 - 8 * i));
    co_await s.write_all(std::move(length));
    for (std::size_t sent = 0; sent < 1048000; sent += 16000) {
      std::string piece(16000, '{');
      co_await s.write_all(std::move(piece));
    }
    // Whole but for its last bytes: held open until the node gives up.
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  } catch (const std::exception&) {
  }
  ++*ended;
}

TEST(PreLoginFlood, UnfinishedRequestsOfPeersThatNeverLogInAreBounded) {
  // The full case (256 connections from four addresses) is run by hand:
  // KAVRI_FLOOD_CONNECTIONS=256.
  const char* scale = std::getenv("KAVRI_FLOOD_CONNECTIONS");
  const int connections = scale ? std::atoi(scale) : 32;
  constexpr int kStreams = 100;
  // Four source addresses: the node is dialled on 127.0.0.2 to .5, each
  // answering as itself.
  for (int i = 2; i <= 5; ++i) {
    std::string ip = "127.0.0." + std::to_string(i);
    run_command("ip route replace local " + ip + " dev lo src " + ip + " table local");
  }
  TempDir dir;
  Sharer sharer(dir);
  records::PairingTicket ticket = sharer.ticket();
  std::uint16_t port = ticket.direct_addresses.at(0).port;

  Runtime rt(2);
  auto honest = [&] {
    auto ep = net::QuicEndpoint::bind(rt.executor(), 0, net::make_tls_identity("node_4011e574011e5740"));
    auto reply = rt.block_on([](std::shared_ptr<net::QuicEndpoint> ep, std::uint16_t port,
                                records::PairingTicket t) -> asio::awaitable<records::WireMessage> {
      const records::SocketAddress node = records::SocketAddress::v4({127, 0, 0, 1}, port);
      auto c = co_await net::connect_to_peer(*ep, node, t.node_id);
      records::WireMessage hello = records::Hello{"node_4011e574011e5740", t.folder_id, t.auth_token};
      co_return co_await net::send_request(c, hello);
    }(ep, port, ticket));
    ep->close();
    return reply;
  };
  const records::WireMessage accepted = records::HelloAck{true, std::nullopt};
  ASSERT_EQ(honest(), accepted);
  const std::size_t idle = sharer.rss();

  std::atomic<bool> sampling{true};
  std::atomic<std::size_t> peak{idle};
  std::thread sampler([&] {
    while (sampling) {
      std::size_t now = sharer.rss();
      if (now > peak) peak = now;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto attacker = net::QuicEndpoint::bind(rt.executor(), 0, net::make_tls_identity("node_0bad0bad0bad0bad"));
  std::vector<net::Connection> conns;
  for (int i = 0; i < connections; ++i) {
    auto to = records::SocketAddress::v4({127, 0, 0, static_cast<std::uint8_t>(2 + i % 4)}, port);
    conns.push_back(rt.block_on(net::connect_to_peer(*attacker, to, ticket.node_id)));
  }
  auto ended = std::make_shared<std::atomic<int>>(0);
  for (auto& c : conns) {
    for (int s = 0; s < kStreams; ++s) rt.spawn(unfinished_request(c, ended), "unfinished request");
  }
  // The node stops every stream once it holds too much of it; without
  // bounds, the flood stalls on flow control with megabytes held per
  // connection, and the honest peer's Hello shows the node still answers.
  bool all_stopped = eventually([&] { return ended->load() == connections * kStreams; }, 60s);
  EXPECT_EQ(honest(), accepted);
  sampling = false;
  sampler.join();
  const std::size_t grew = peak > idle ? peak - idle : 0;
  std::printf("%d connections x %d streams: node RSS idle %zu MiB, peak %zu MiB (+%zu MiB); %d of %d streams stopped\n",
              connections, kStreams, idle >> 20, peak.load() >> 20, grew >> 20, ended->load(),
              connections * kStreams);
  EXPECT_TRUE(all_stopped);
  // Half a mebibyte per connection covers its transport and TLS state with
  // the 64 KiB its peer may make it hold, on top of 16 MiB for the rest
  // (twice that with the sanitizer's shadow memory and red zones).
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kOverhead = 2;
#else
  constexpr std::size_t kOverhead = 1;
#endif
  const std::size_t bound = (std::size_t{16} << 20) + static_cast<std::size_t>(connections) * (std::size_t{512} << 10);
  EXPECT_LT(grew, kOverhead * bound);
  // Endpoints belong to the runtime: released while it still runs.
  conns.clear();
  attacker->close();
  attacker.reset();
  rt.shutdown();
}

}  // namespace
}  // namespace kavri::testing
