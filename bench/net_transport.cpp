// Transport benchmark: two endpoints in one process on loopback, one
// connection, sequential request/reply exchanges on new streams (as the sync
// and drop clients do).
//   bench_net_transport [exchanges] [frame_bytes] [threads]
// Prints the payload rate each way (payload bytes each way over the total
// time) and the median time of one small exchange.
//
// Opens sockets: run it inside the private namespace
// (bash scripts/netns.sh build/bench/bench_net_transport).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  int exchanges = argc > 1 ? std::atoi(argv[1]) : 200;
  size_t frame = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (4u << 20);
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 4;
  if (std::getenv("KAVRI_BENCH_LOG")) log::set_sink(std::make_shared<StderrSink>());
  Runtime rt(threads);
  auto server = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity("node_benchserver0001"));
  auto client = QuicEndpoint::bind(rt.executor(), 0, make_tls_identity("node_benchclient0001"));
  rt.spawn(serve(server));
  auto addr = records::SocketAddress::v4({127, 0, 0, 1}, server->local_port());
  try {
    rt.block_on([&]() -> asio::awaitable<void> {
      Connection conn = co_await connect_to_peer(*client, addr, "node_benchserver0001");
      // Warm-up: window growth and congestion window.
      for (int i = 0; i < 5; ++i) co_await exchange(conn, frame);
      auto t0 = Clock::now();
      for (int i = 0; i < exchanges; ++i) co_await exchange(conn, frame);
      double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      double bytes = static_cast<double>(frame) * exchanges;
      std::printf("large exchanges: %d x %zu bytes each way in %.3f s: %.1f MB/s each way\n",
                  exchanges, frame, secs, bytes / 1e6 / secs);

      std::vector<double> small;
      for (int i = 0; i < 2000; ++i) {
        auto s0 = Clock::now();
        co_await exchange(conn, 100);
        small.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s0).count());
      }
      std::sort(small.begin(), small.end());
      std::printf("small exchange (100 bytes each way): median %.1f us, p90 %.1f us\n",
                  small[small.size() / 2], small[small.size() * 9 / 10]);
    }());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
    return 1;
  }
  server.reset();
  client.reset();
  rt.shutdown();
  return 0;
}
