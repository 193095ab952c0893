// Transport benchmark: two endpoints in one process on loopback, one
// connection, sequential request/reply exchanges on new streams (as the sync
// and drop clients do).
//   bench_net_transport [exchanges] [frame_bytes] [threads]  (threads: the programs' default)
// Prints the payload rate each way (payload bytes each way over the total
// time) and the median time of one small exchange, each beside the same
// exchanges through one plain loopback TCP connection in the same run (one
// thread each side, blocking calls, the same frames): the floor that the
// kernel alone gives.
//
// Opens sockets: run it inside the private namespace
// (bash scripts/netns.sh build/bench/bench_net_transport).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/util/allocator.h"
#include "engine/net/framing.h"
#include "engine/net/quic.h"
#include "engine/net/tls.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"

using namespace kavri;
using namespace kavri::net;
using Clock = std::chrono::steady_clock;

namespace {
// KAVRI_BENCH_LOG=1 prints the transport's debug events.
class StderrSink : public log::Sink {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void write(log::Level, std::string_view target, std::string_view msg) override {
    std::fprintf(stderr, "[%.*s] %.*s\n", int(target.size()), target.data(), int(msg.size()), msg.data());
  }
};
}  // namespace

namespace {

std::string frame_of(size_t n, char fill) {
  std::string f(4 + n, fill);
  f[0] = static_cast<char>(n >> 24);
  f[1] = static_cast<char>(n >> 16);
  f[2] = static_cast<char>(n >> 8);
  f[3] = static_cast<char>(n);
  return f;
}

asio::awaitable<void> serve(std::shared_ptr<QuicEndpoint> ep) {
  Connection conn = co_await ep->accept();
  conn.mark_authenticated();  // as a node does once the peer's Hello is accepted
  try {
  for (;;) {
    Stream s = co_await conn.accept_bi();
    net::detail::FrameBody body = co_await net::detail::read_frame_body(s);
    std::string reply = frame_of(body.size, 'r');
    co_await s.write_all(std::move(reply));
    co_await s.finish();
  }
  } catch (const Error&) {
    // The client hung up (normal at the end) or failed; it reports.
  }
}

asio::awaitable<void> exchange(Connection& conn, size_t n) {
  Stream s = co_await conn.open_bi();
  std::string req = frame_of(n, 'q');
  co_await s.write_all(std::move(req));
  co_await s.finish();
  net::detail::FrameBody body = co_await net::detail::read_frame_body(s);
  if (body.size != n) throw Error("short reply");
}

// ---- the TCP reference ----

void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) throw Error("tcp send failed");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

void recv_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::recv(fd, p, n, 0);
    if (k <= 0) throw Error("tcp receive failed");
    p += k;
    n -= static_cast<size_t>(k);
  }
}

// One frame in: its body read into `body` (kept across frames, as a
// reader that reuses its buffer would).
size_t recv_frame(int fd, std::vector<char>& body) {
  unsigned char h[4];
  recv_all(fd, reinterpret_cast<char*>(h), 4);
  size_t n = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  if (body.size() < n) body.resize(n);
  recv_all(fd, body.data(), n);
  return n;
}

struct TcpFigures {
  double large_secs = 0;
  std::vector<double> small_us;
};

// The same exchanges as the QUIC run: warm-up, `exchanges` large ones, 2000
// small ones, each a request frame and a reply frame of the same size.
TcpFigures tcp_reference(int exchanges, size_t frame) {
  std::uint16_t port = 0;
  int listener = kavri::bench::listen_loopback(port);
  if (listener < 0) throw Error("tcp listen failed");
  std::thread server([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> body;
    try {
      for (;;) {
        size_t n = recv_frame(fd, body);
        std::string reply = frame_of(n, 'r');
        send_all(fd, reply.data(), reply.size());
      }
    } catch (const Error&) {
      // The client closed the connection.
    }
    ::close(fd);
  });
  int fd = kavri::bench::connect_loopback(port);
  if (fd < 0) throw Error("tcp connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> body;
  auto exchange_tcp = [&](size_t n) {
    std::string req = frame_of(n, 'q');
    send_all(fd, req.data(), req.size());
    if (recv_frame(fd, body) != n) throw Error("short reply");
  };
  TcpFigures f;
  for (int i = 0; i < 5; ++i) exchange_tcp(frame);
  auto t0 = Clock::now();
  for (int i = 0; i < exchanges; ++i) exchange_tcp(frame);
  f.large_secs = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int i = 0; i < 2000; ++i) {
    auto s0 = Clock::now();
    exchange_tcp(100);
    f.small_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
  }
  std::sort(f.small_us.begin(), f.small_us.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  server.join();
  ::close(listener);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  int exchanges = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t frame = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (4u << 20);
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : default_runtime_threads();
  if (std::getenv("KAVRI_BENCH_LOG")) log::set_sink(std::make_shared<StderrSink>());
  Runtime rt(threads);
  auto server = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity("node_benchserver0001"));
  auto client = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity("node_benchclient0001"));
  rt.spawn(serve(server));
  auto addr = records::SocketAddress::v4({127, 0, 0, 1}, server->local_port());
  TcpFigures quic, tcp;
  try {
    rt.block_on([&]() -> asio::awaitable<void> {
      Connection conn = co_await connect_to_peer(*client, addr, "node_benchserver0001");
      // Warm-up: window growth and congestion window.
      for (int i = 0; i < 5; ++i) co_await exchange(conn, frame);
      auto t0 = Clock::now();
      for (int i = 0; i < exchanges; ++i) co_await exchange(conn, frame);
      quic.large_secs = std::chrono::duration<double>(Clock::now() - t0).count();
      for (int i = 0; i < 2000; ++i) {
        auto s0 = Clock::now();
        co_await exchange(conn, 100);
        quic.small_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
      }
      std::sort(quic.small_us.begin(), quic.small_us.end());
    }());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
    return 1;
  }
  server.reset();
  client.reset();
  rt.shutdown();
  try {
    tcp = tcp_reference(exchanges, frame);
  } catch (const Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
    return 1;
  }

  double bytes = static_cast<double>(frame) * exchanges;
  auto median = [](const std::vector<double>& v) { return v[v.size() / 2]; };
  auto p90 = [](const std::vector<double>& v) { return v[v.size() * 9 / 10]; };
  std::printf("large exchanges: %d x %zu bytes each way\n", exchanges, frame);
  std::printf("  QUIC (%u runtime threads): %.3f s, %.1f MB/s each way\n", threads, quic.large_secs,
              bytes / 1e6 / quic.large_secs);
  std::printf("  TCP reference:             %.3f s, %.1f MB/s each way\n", tcp.large_secs,
              bytes / 1e6 / tcp.large_secs);
  std::printf("  ratio QUIC / TCP time: %.2f\n", quic.large_secs / tcp.large_secs);
  std::printf("small exchange (100 bytes each way)\n");
  std::printf("  QUIC: median %.1f us, p90 %.1f us\n", median(quic.small_us), p90(quic.small_us));
  std::printf("  TCP:  median %.1f us, p90 %.1f us\n", median(tcp.small_us), p90(tcp.small_us));
  std::printf("  ratio QUIC / TCP median: %.2f\n", median(quic.small_us) / median(tcp.small_us));
  return 0;
}
