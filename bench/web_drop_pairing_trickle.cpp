// The browser drop server while addresses trickle pairing bodies: how often
// an honest device that asks to pair is asked about (and answered 200, the
// host accepting every question), and how long a trickled body keeps its
// connection.
//   bench_web_drop_pairing_trickle HOST_PROGRAM [SECONDS] [ADDRESSES...]
//   (default 60 s, 4 and 64 addresses)
// HOST_PROGRAM is the test host program (build/tests/app_net/
// kavri_net_testhost), run with its default limits and --pair accept. For
// each count of addresses it starts the server, gives the namespace's LAN
// that many extra addresses (10.213.0.2 on), and from each keeps one
// connection that POSTs /api/pair declaring a body of 60000 bytes and sends
// one byte of it every 14 s (under the 15 s a body may pause); closed by the
// server, it connects again at once. Beside them an honest device on an
// address of its own POSTs a pairing request every 2 s, in turn with its
// body in the same segment as its head and 20 ms after it (a client that
// waits for the head's acknowledgement); an ask counts when its answer is a
// 200 within 10 s. Prints the honest answers by status and the slowest, and,
// of the trickled connections, their connect rate, how long the longest one
// the server closed was open and how many were still open at the end (and
// the oldest).
// Changes the namespace's addresses: run it inside the private namespace,
// as root: scripts/netns.sh build/bench/bench_web_drop_pairing_trickle
//   build/tests/app_net/kavri_net_testhost
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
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

const char* kHonest = "10.213.0.250";
const std::string kTrickledHead =
    "POST /api/pair HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 60000\r\n\r\n{";

// One trickling pairing request per address, opened again at once whenever
// it ends.
class Trickle {
 public:
  explicit Trickle(int addresses) : slots_(static_cast<std::size_t>(addresses)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Trickle() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  // Of the connections the server closed without an answer (those that
  // held a pairing place), the longest open; 0 when there was none.
  double longest_closed() const { return longest_closed_ms_ / 1000.0; }
  long closed_unanswered() const { return closed_unanswered_; }
  long connects() const { return connects_; }
  // Connections open now that were never answered, and the oldest's age.
  std::pair<int, double> open_unanswered() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    double oldest = 0;
    const auto now = Clock::now();
    for (const Slot& s : slots_) {
      if (s.fd < 0 || s.answered || !s.sent) continue;
      ++n;
      oldest = std::max(oldest, std::chrono::duration<double>(now - s.opened_at).count());
    }
    return {n, oldest};
  }

 private:
  struct Slot {
    int fd = -1;
    bool sent = false;
    bool answered = false;
    Clock::time_point opened_at, next_byte;
  };
  void end(Slot& s, Clock::time_point now) {
    if (s.sent && !s.answered) {
      ++closed_unanswered_;
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.opened_at).count();
      longest_closed_ms_ = std::max<long>(longest_closed_ms_, ms);
    }
    ::close(s.fd);
    s.fd = -1;
  }
  void run() {
    std::vector<pollfd> polled(slots_.size());
    while (!stop_) {
      auto now = Clock::now();
      {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
          Slot& s = slots_[i];
          if (s.fd < 0) {
            s.fd = connect_from(lan_address(static_cast<int>(i)), true);
            if (s.fd >= 0) ++connects_;
            s.sent = s.answered = false;
            s.opened_at = now;
          }
          if (s.fd >= 0 && s.sent && now >= s.next_byte) {
            s.next_byte = now + 14s;
            if (::send(s.fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) end(s, now);
          }
          polled[i] = {s.fd, static_cast<short>(POLLIN | (s.sent ? 0 : POLLOUT)), 0};
        }
      }
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      now = Clock::now();
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 || polled[i].revents == 0) continue;
        bool gone = false;
        if (!s.sent && (polled[i].revents & POLLOUT) != 0) {
          int err = 0;
          socklen_t len = sizeof err;
          gone = ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
                 ::send(s.fd, kTrickledHead.data(), kTrickledHead.size(), MSG_NOSIGNAL) !=
                     static_cast<ssize_t>(kTrickledHead.size());
          s.sent = !gone;
          s.next_byte = now + 14s;
        }
        if (!gone && (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
          char buf[4096];
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) s.answered = true;
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) end(s, now);
      }
    }
  }

  std::vector<Slot> slots_;
  mutable std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<long> closed_unanswered_{0};
  std::atomic<long> longest_closed_ms_{0};
  std::atomic<long> connects_{0};
  std::thread thread_;
};

// One pairing request from the honest address, its body `body_after` its
// head; the answer's status (0: none within 10 s).
int ask_to_pair(std::chrono::milliseconds body_after) {
  const int fd = connect_from(kHonest, false);
  if (fd < 0) return 0;
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string body = R"({"ticket":"TICKET-honest","folder_name":"Camera","device_name":"Honest"})";
  std::string request = "POST /api/pair HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string answer;
  const std::size_t head = request.size() - body.size();
  bool sent = true;
  if (body_after.count() > 0) {
    sent = ::send(fd, request.data(), head, MSG_NOSIGNAL) == static_cast<ssize_t>(head);
    std::this_thread::sleep_for(body_after);
    request.erase(0, head);
  }
  if (sent && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

pid_t start_host(const std::string& program, int& out_fd) {
  return kavri::bench::start_host({program, "--token", "benchtoken0123456789abcdef012345", "--dest",
                                   "/nonexistent", "--lan", kServer, "--pair", "accept"},
                                  out_fd);
}

}  // namespace

int main(int argc, char** argv) {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (argc < 2 || ns == nullptr || std::strcmp(ns, "1") != 0) {
    std::fprintf(stderr, "usage (inside scripts/netns.sh): %s HOST_PROGRAM [SECONDS] [ADDRESSES...]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  std::vector<int> counts;
  for (int i = 3; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {4, 64};
  int most = 0;
  for (int count : counts) most = std::max(most, count);
  if (most > 240 || seconds <= 0) {
    std::fprintf(stderr, "at most 240 addresses, at least a second\n");
    return 2;
  }
  kavri::bench::add_lan_addresses(kHonest, most);
  ::signal(SIGPIPE, SIG_IGN);

  std::printf("pairing beside trickled pairing bodies: %s, %d s each\n", argv[1], seconds);
  for (int count : counts) {
    int out_fd = -1;
    const pid_t host = start_host(argv[1], out_fd);
    // What the host says is drained so that it never waits on a full pipe.
    std::thread drain([out_fd] {
      char buf[4096];
      while (::read(out_fd, buf, sizeof buf) > 0) {
      }
    });
    std::map<int, int> answers[2];  // body with the head, 20 ms after it
    int asks[2] = {0, 0};
    double slowest = 0;
    double connect_rate = 0;
    double longest = 0;
    long closed = 0;
    std::pair<int, double> still_open;
    {
      Trickle trickle(count);
      std::this_thread::sleep_for(1s);  // every trickled request in place first
      const auto t0 = Clock::now();
      const long connects_before = trickle.connects();
      const auto until = t0 + std::chrono::seconds(seconds);
      while (Clock::now() < until) {
        const auto started = Clock::now();
        const int kind = (asks[0] + asks[1]) % 2;
        ++answers[kind][ask_to_pair(kind == 0 ? 0ms : 20ms)];
        ++asks[kind];
        slowest = std::max(slowest, kavri::bench::seconds_since(started));
        std::this_thread::sleep_until(started + 2s);
      }
      connect_rate = static_cast<double>(trickle.connects() - connects_before) / kavri::bench::seconds_since(t0);
      longest = trickle.longest_closed();
      closed = trickle.closed_unanswered();
      still_open = trickle.open_unanswered();
    }
    ::kill(host, SIGTERM);
    ::waitpid(host, nullptr, 0);
    drain.join();
    ::close(out_fd);
    std::printf("  %d trickling addresses (%.0f connects/s):\n", count, connect_rate);
    for (int kind = 0; kind < 2; ++kind) {
      std::printf("    honest asks, body %-15s answered 200: %2d of %2d", kind == 0 ? "with the head," : "20 ms later,",
                  answers[kind][200], asks[kind]);
      for (const auto& [status, n] : answers[kind])
        if (status != 200) std::printf(", %s %d", status == 0 ? "no answer" : std::to_string(status).c_str(), n);
      std::printf("\n");
    }
    std::printf("    slowest honest ask: %.2f s\n", slowest);
    std::printf("    trickled connections closed by the server without an answer: %ld (longest open %.1f s)\n",
                closed, longest);
    std::printf("    still open at the end without an answer: %d (oldest %.1f s)\n", still_open.first,
                still_open.second);
    std::fflush(stdout);
  }
  return 0;
}
