#pragma once
// Helpers for the transport tests: running a coroutine with a deadline,
// endpoints on loopback, and private network namespaces for beacon tests.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/net/quic.h"
#include "engine/net/tls.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"

namespace kavri::net::testing {

using namespace std::chrono_literals;

// Runs `task` on `rt` and waits at most `deadline` for it. On time-out the
// test fails and the task is left to the runtime's shutdown.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task, std::chrono::milliseconds deadline = 30s) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(rt.executor(), std::move(task), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(rt.executor(), std::move(task), [promise](std::exception_ptr e, T v) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(v));
    });
  }
  if (future.wait_for(deadline) != std::future_status::ready) {
    throw Error("test task did not finish before its deadline");
  }
  return future.get();
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `cond` every 10 ms until it holds or `deadline` passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds deadline = 10s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The endpoint's next incoming connection, its peer taken as logged in at
// once: for the tests of what a connection carries, not of whom the
// endpoint admits (a peer that has not logged in gets a few streams only).
inline asio::awaitable<Connection> accept_logged_in(QuicEndpoint& ep) {
  Connection c = co_await ep.accept();
  c.mark_authenticated();
  co_return c;
}

inline records::SocketAddress loopback(std::uint16_t port) {
  return records::SocketAddress::v4({127, 0, 0, 1}, port);
}

// The message of `e` followed by its causes, joined by " / ".
inline std::string chain_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) {
    if (!out.empty()) out += " / ";
    out += m;
  }
  return out;
}

// Captures log events.
class CaptureSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level level, std::string_view target, std::string_view message) override {
    std::lock_guard lock(mu_);
    events_.push_back({level, std::string(target), std::string(message)});
  }
  struct Event {
    log::Level level;
    std::string target;
    std::string message;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  size_t count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& e : events_) n += e.message.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// Runs `fn` on a thread of its own inside a new, private network namespace
// (sockets made there stay in it). With `lan`, loopback is up and a default
// route points at it, so broadcasts come back to local listeners; without,
// there is no route at all.
void in_private_netns(bool lan, const std::function<void()>& fn);

// A UDP relay on loopback between one client and `server_port`. It
// forwards every datagram while `forward` is set (dropping everything
// otherwise: the peers vanish for each other), and with `mangle` also
// throws truncated and corrupted copies of the client's datagrams at the
// server.
class Relay {
 public:
  explicit Relay(std::uint16_t server_port, bool mangle = false) : mangle_(mangle) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    timeval tv{0, 50000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    srv_.sin_family = AF_INET;
    srv_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    srv_.sin_port = htons(server_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::atomic<bool> forward{true};
  std::atomic<int> retries{0};  // Retry packets the server sent

 private:
  void loop() {
    sockaddr_in peer{};
    std::mt19937 gen(3);
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n <= 0 || !forward) continue;
      bool from_server = from.sin_port == srv_.sin_port;
      // A long header of type Retry (QUIC version 1).
      if (from_server && (buf[0] & 0xf0) == 0xf0) ++retries;
      if (!from_server) peer = from;
      const sockaddr_in& to = from_server ? peer : srv_;
      if (!from_server && mangle_) {
        for (int k = 0; k < 2; ++k) {
          std::vector<std::uint8_t> bad(buf.begin(), buf.begin() + n);
          bad.resize(gen() % bad.size() + 1);
          if (k == 1) bad[gen() % bad.size()] ^= 0x5a;
          ::sendto(fd_, bad.data(), bad.size(), 0, reinterpret_cast<const sockaddr*>(&srv_), sizeof srv_);
        }
      }
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  bool mangle_;
  sockaddr_in srv_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Two endpoints on loopback with their own identities.
class TwoEndpoints : public ::testing::Test {
 protected:
  static constexpr const char* kServerId = "node_5e7e7e7e7e7e7e7e";
  static constexpr const char* kClientId = "node_c11e47c11e47c11e";

  void SetUp() override {
    server = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kServerId), tuning());
    client = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity(kClientId), tuning());
  }
  void TearDown() override {
    server.reset();
    client.reset();
    rt.shutdown();
  }
  virtual detail::EndpointTuning tuning() const { return {}; }

  Runtime rt{4};
  std::shared_ptr<QuicEndpoint> server;
  std::shared_ptr<QuicEndpoint> client;
};

}  // namespace kavri::net::testing
