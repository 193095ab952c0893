// Handshake latency of a new peer at a serving node, idle and while twelve
// authenticated connections keep asking for the manifest of a large folder
// (each manifest rescans the folder and hashes every file).
// Run inside the private network namespace:
//   scripts/netns.sh build/bench/bench_serving_load [folder MiB, default 1536]
// Prints, for each case, the time from dialling to the established
// connection and to the answer of a Hello (median, 90th percentile, worst
// of 20 tries, each from a fresh endpoint).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/net/framing.h"
#include "engine/net/tls.h"
#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/util/allocator.h"
#include "engine/util/runtime.h"

namespace fs = std::filesystem;
using namespace kavri;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLoaders = 12;
constexpr int kTries = 20;

struct Times {
  double handshake = 0;  // dialling to an established connection
  double hello = 0;      // dialling to the answer of a Hello
};

asio::awaitable<Times> one_handshake(std::shared_ptr<net::QuicEndpoint> ep, records::SocketAddress to,
                                     records::PairingTicket t) {
  auto start = Clock::now();
  net::Connection c = co_await net::connect_to_peer(*ep, to, t.node_id);
  Times out;
  out.handshake = std::chrono::duration<double>(Clock::now() - start).count();
  records::WireMessage hello = records::Hello{"node_be0cbe0cbe0cbe0c", t.folder_id, t.auth_token};
  records::WireMessage reply = co_await net::send_request(c, hello);
  if (!std::holds_alternative<records::HelloAck>(reply)) throw Error("unexpected reply to Hello");
  out.hello = std::chrono::duration<double>(Clock::now() - start).count();
  co_return out;
}

asio::awaitable<void> ask_manifests(std::shared_ptr<net::QuicEndpoint> ep, records::SocketAddress to,
                                    records::PairingTicket t, std::shared_ptr<std::atomic<bool>> stop,
                                    std::shared_ptr<std::atomic<int>> served) {
  net::Connection c = co_await net::connect_to_peer(*ep, to, t.node_id);
  records::WireMessage hello = records::Hello{"node_10ad10ad10ad10ad", t.folder_id, t.auth_token};
  co_await net::send_request(c, hello);
  while (!*stop) {
    records::WireMessage ask = records::RequestManifest{t.folder_id};
    co_await net::send_request(c, ask);
    ++*served;
  }
}

void report(const char* name, const std::vector<Times>& all) {
  auto line = [&](const char* what, double Times::*field) {
    std::vector<double> v;
    for (const auto& t : all) v.push_back(t.*field);
    std::sort(v.begin(), v.end());
    std::printf("%-22s %-18s median %7.3f s   p90 %7.3f s   worst %7.3f s\n", name, what, v[v.size() / 2],
                v[v.size() * 9 / 10], v.back());
  };
  line("handshake", &Times::handshake);
  line("handshake + Hello", &Times::hello);
}

std::vector<Times> handshakes(Runtime& rt, const records::SocketAddress& to, const records::PairingTicket& t) {
  std::vector<Times> out;
  for (int i = 0; i < kTries; ++i) {
    // A fresh endpoint each time: nothing cached on the dialling side.
    auto ep = net::QuicEndpoint::bind(rt.executor(), 0, net::make_tls_identity("node_be0cbe0cbe0cbe0c"));
    out.push_back(rt.block_on(one_handshake(ep, to, t)));
    ep->close();
  }
  return out;
}

}  // namespace

int run(std::size_t mib) {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (!ns || std::string(ns) != "1") {
    std::fprintf(stderr, "run inside the private network namespace (scripts/netns.sh)\n");
    return 2;
  }
  fs::path base = fs::temp_directory_path() / ("kavri-bench-serving-" + std::to_string(::getpid()));
  const std::size_t files = 48;
  for (std::size_t i = 0; i < files; ++i) {
    fs::create_directories(base / "src");
    kavri::bench::write_random_file(base / "src" / ("f" + std::to_string(i)), std::max<std::size_t>(1, mib / files));
  }
  Runtime rt(4);
  Node a = rt.block_on(start_node((base / "a").string(), 0));
  std::string text = rt.block_on(share_folder(a, (base / "src").string(), "big", records::AccessMode::ReadWrite,
                                              records::SyncMode::TwoWay, "tok_bench"));
  auto ticket = records::decode_pairing_ticket(text);
  auto to = records::SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
  std::printf("folder: %zu files, %zu MiB; node runtime: 4 threads\n", files, files * std::max<std::size_t>(1, mib / files));
  report("idle:", handshakes(rt, to, ticket));

  auto loader = net::QuicEndpoint::bind(rt.executor(), 0, net::make_tls_identity("node_10ad10ad10ad10ad"));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto served = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kLoaders; ++i) rt.spawn(ask_manifests(loader, to, ticket, stop, served), "loader");
  // Wait until every loader is in its loop of requests.
  auto t0 = Clock::now();
  while (served->load() < kLoaders && Clock::now() - t0 < std::chrono::minutes(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("manifests served before measuring: %d (%.1f s)\n", served->load(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  report("12 manifest asks:", handshakes(rt, to, ticket));
  stop->store(true);
  loader->close();
  loader.reset();
  a = Node{};
  rt.shutdown();
  fs::remove_all(base);
  return 0;
}

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  std::size_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1536;
  try {
    return run(mib);
  } catch (const kavri::Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
    return 1;
  }
}
