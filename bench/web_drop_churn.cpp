// The browser drop server while many addresses churn connections: the
// share of an honest client's requests that are served.
//   bench_web_drop_churn HOST_PROGRAM [ATTACK...]
// ATTACK is "silent:N" or "heads:MIN-MAX" (default: silent:64 silent:120
// heads:15-30 heads:15-15 heads:30-30). HOST_PROGRAM is the test host program
// (build/tests/app_net/kavri_net_testhost). For each attack it starts the
// server and gives the namespace's LAN the addresses it needs (10.213.0.2
// on). "silent:N": from each of N addresses one connection that sends
// nothing: closed by the server, it connects again at once, and it closes
// itself after a second and connects again (so at least one connect a
// second per address). "heads:MIN-MAX": 64 streams from a pool of 190
// addresses, each connecting, sending a whole GET /api/info head MIN to
// MAX ms later, reading the answer and connecting again; a stream whose
// connection the server closed before answering it (displaced it) rests
// that address for a minute and goes on from a fresh one of the pool, or
// waits for one. Beside them an honest client on an address of its own
// sends GET /api/info with its head 0, 50, 200 and 1000 ms after
// connecting, 20 times each, then 10 uploads with the token and 10
// downloads with the PIN of 1 MiB each; a request counts as served when its
// whole answer came with status 200 within 10 s. Prints the shares served
// and the attack's connect rate.
// Changes the namespace's addresses: run it inside the private namespace,
// as root: scripts/netns.sh build/bench/bench_web_drop_churn
//   build/tests/app_net/kavri_net_testhost
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <random>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/web_drop_host.h"

namespace {

using kavri::bench::connect_from;
using kavri::bench::kServer;
using kavri::bench::lan_address;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const char* kHonest = "10.213.0.250";
const char* kToken = "benchtoken0123456789abcdef012345";

// What the churning addresses do.
struct Attack {
  std::string name;
  int addresses = 0;  // silent: one connection each
  int streams = 0;    // heads: this many streams over a pool of `addresses`
  std::chrono::milliseconds head_least{0}, head_most{0};
  bool heads() const { return streams > 0; }
};

bool parse_attack(const std::string& text, Attack& out) {
  out.name = text;
  if (text.rfind("silent:", 0) == 0) {
    out.addresses = std::atoi(text.c_str() + 7);
    return out.addresses > 0;
  }
  int least = 0, most = 0;
  if (std::sscanf(text.c_str(), "heads:%d-%d", &least, &most) != 2 || least < 0 || most < least) return false;
  out.streams = 64;
  out.addresses = 190;
  out.head_least = std::chrono::milliseconds(least);
  out.head_most = std::chrono::milliseconds(most);
  return true;
}

// The attack's connections, run on a thread of their own until destroyed.
class Churn {
 public:
  explicit Churn(const Attack& attack) : attack_(attack) {
    const int slots = attack.heads() ? attack.streams : attack.addresses;
    slots_.resize(static_cast<std::size_t>(slots));
    for (int i = 0; i < attack.addresses; ++i) {
      if (i < slots) slots_[static_cast<std::size_t>(i)].source = lan_address(i);
      else resting_.push_back({lan_address(i), Clock::time_point{}});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Churn() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  long connects() const { return connects_; }
  long displaced() const { return displaced_; }

 private:
  struct Slot {
    std::string source;  // empty: waiting for a rested address
    int fd = -1;
    bool connected = false, sent = false, answered = false;
    Clock::time_point opened_at, send_at;
  };
  void close(Slot& s) {
    ::close(s.fd);
    s.fd = -1;
  }
  void run() {
    const std::string head = "GET /api/info HTTP/1.1\r\n\r\n";
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pause(static_cast<int>(attack_.head_least.count()),
                                             static_cast<int>(attack_.head_most.count()));
    std::vector<pollfd> polled(slots_.size());
    while (!stop_) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd >= 0 && !attack_.heads() && now - s.opened_at >= 1s) close(s);
        if (s.fd < 0 && s.source.empty() && !resting_.empty() && resting_.front().second <= now) {
          s.source = resting_.front().first;
          resting_.pop_front();
        }
        if (s.fd < 0 && !s.source.empty()) {
          s.fd = connect_from(s.source, true);
          s.opened_at = now;
          s.connected = s.sent = s.answered = false;
          if (s.fd >= 0) ++connects_;
        }
        if (s.fd >= 0 && attack_.heads() && s.connected && !s.sent && now >= s.send_at) {
          s.sent = true;
          if (::send(s.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) close(s);
        }
        polled[i] = {s.fd, static_cast<short>(POLLIN | (s.connected ? 0 : POLLOUT)), 0};
      }
      if (::poll(polled.data(), polled.size(), 2) <= 0) continue;
      now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 || polled[i].revents == 0) continue;
        bool gone = (polled[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && !s.connected && (polled[i].revents & POLLOUT) != 0) {
          s.connected = true;
          s.send_at = now + std::chrono::milliseconds(pause(random));
        }
        if (!gone && (polled[i].revents & POLLIN) != 0) {
          char buf[512];
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) s.answered = true;
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (!gone) continue;
        close(s);
        if (s.answered) continue;
        ++displaced_;
        if (attack_.heads()) {
          // Retired for a minute; the stream goes on from a fresh address.
          resting_.push_back({s.source, now + 60s});
          s.source.clear();
        }
      }
    }
  }

  Attack attack_;
  std::vector<Slot> slots_;
  std::deque<std::pair<std::string, Clock::time_point>> resting_;  // usable from
  std::atomic<bool> stop_{false};
  std::atomic<long> connects_{0}, displaced_{0};
  std::thread thread_;
};

// One request from the honest address with its head sent `pace` after the
// connection; whether a whole 200 answer came within 10 s (with a body of
// `body_bytes` when that is not zero).
bool served(const std::string& head, const std::string& body, std::chrono::milliseconds pace,
            std::size_t body_bytes = 0) {
  const int fd = connect_from(kHonest, false);
  if (fd < 0) return false;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::this_thread::sleep_for(pace);
  std::string out = head + body;
  bool ok = true;
  for (std::size_t sent = 0; ok && sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    ok = n > 0;
    sent += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  std::string answer;
  char buf[65536];
  for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) != 0;) {
    if (n < 0) ok = false;
    else answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || answer.rfind("HTTP/1.1 200 ", 0) != 0) return false;
  const std::size_t end = answer.find("\r\n\r\n");
  return end != std::string::npos && (body_bytes == 0 || answer.size() - end - 4 == body_bytes);
}

pid_t start_host(const std::string& program, const fs::path& work, int& out_fd) {
  return kavri::bench::start_host({program, "--token", kToken, "--pin", "123456", "--send",
                                   (work / "offer.bin").string(), "--dest", (work / "inbox").string(), "--lan",
                                   kServer},
                                  out_fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (argc < 2 || ns == nullptr || std::strcmp(ns, "1") != 0) {
    std::fprintf(stderr, "usage (inside scripts/netns.sh): %s HOST_PROGRAM [ADDRESSES...]\n", argv[0]);
    return 2;
  }
  std::vector<Attack> attacks;
  for (int i = 2; i < argc; ++i) {
    Attack a;
    if (!parse_attack(argv[i], a)) {
      std::fprintf(stderr, "not an attack: %s (silent:N or heads:MIN-MAX)\n", argv[i]);
      return 2;
    }
    attacks.push_back(a);
  }
  if (attacks.empty()) {
    for (const char* a : {"silent:64", "silent:120", "heads:15-30", "heads:15-15", "heads:30-30"}) {
      attacks.emplace_back();
      parse_attack(a, attacks.back());
    }
  }
  const fs::path work = fs::temp_directory_path() / ("kavri_bench_churn_" + std::to_string(::getpid()));
  fs::create_directories(work / "inbox");
  const std::string mib(1 << 20, 'm');
  kavri::bench::write_random_file(work / "offer.bin", 1);
  int most = 0;
  for (const Attack& a : attacks) most = std::max(most, a.addresses);
  if (most > 240) {
    std::fprintf(stderr, "at most 240 addresses\n");
    return 2;
  }
  kavri::bench::add_lan_addresses(kHonest, most);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("browser drop server under churn: %s\n", argv[1]);
  for (const Attack& attack : attacks) {
    int out_fd = -1;
    const pid_t host = start_host(argv[1], work, out_fd);
    long connects = 0, displaced = 0;
    double seconds = 0;
    std::vector<std::pair<std::string, std::pair<int, int>>> rows;
    {
      Churn churn(attack);
      std::this_thread::sleep_for(2s);  // the churn at full strength first
      const long connects_before = churn.connects(), displaced_before = churn.displaced();
      const auto t0 = Clock::now();
      for (auto pace : {0ms, 50ms, 200ms, 1000ms}) {
        int ok = 0;
        for (int i = 0; i < 20; ++i) ok += served("GET /api/info HTTP/1.1\r\n\r\n", {}, pace) ? 1 : 0;
        rows.push_back({"GET, head after " + std::to_string(pace.count()) + " ms", {ok, 20}});
      }
      int up = 0, down = 0;
      for (int i = 0; i < 10; ++i) {
        up += served("POST /upload?token=" + std::string(kToken) + "&name=u" + std::to_string(i) +
                         ".bin HTTP/1.1\r\nContent-Length: " + std::to_string(mib.size()) + "\r\n\r\n",
                     mib, 0ms)
                  ? 1
                  : 0;
        down += served("GET /download?pin=123456 HTTP/1.1\r\n\r\n", {}, 0ms, mib.size()) ? 1 : 0;
      }
      rows.push_back({"upload with the token, 1 MiB", {up, 10}});
      rows.push_back({"download with the PIN, 1 MiB", {down, 10}});
      connects = churn.connects() - connects_before;
      displaced = churn.displaced() - displaced_before;
      seconds = kavri::bench::seconds_since(t0);
    }
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    ::close(out_fd);
    std::printf("  %s (%.0f connects/s, %ld displaced):\n", attack.name.c_str(),
                static_cast<double>(connects) / seconds, displaced);
    for (const auto& [what, share] : rows) std::printf("    %-32s %3d of %d served\n", what.c_str(), share.first, share.second);
    std::fflush(stdout);
  }
  fs::remove_all(work);
  return 0;
}
