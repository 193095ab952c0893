// Folder sync over loopback: a join of (a) one 64 MiB file and (b) 2,000
// files of 16 KiB, each against `rsync -a` of the same tree in the same run.
// Run inside the private network namespace: scripts/netns.sh build/bench/bench_sync_join
// KAVRI_BENCH_THREADS sets the runtime's threads (default: the programs' own).
// With arguments, the cases are given instead: a number N is a join of one
// file of N MiB, NxK (for example 20000x1) a join of N files of K KiB.
#include <chrono>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/util/allocator.h"
#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/sync/sync_client.h"
#include "engine/util/runtime.h"

namespace fs = std::filesystem;
using namespace kavri;
using Clock = std::chrono::steady_clock;

namespace {

void write_random(const fs::path& p, std::size_t size, std::mt19937_64& rng) {
  fs::create_directories(p.parent_path());
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    auto v = rng();
    std::memcpy(data.data() + i, &v, 8);
  }
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void run_case(const char* name, const fs::path& base, const std::function<void(const fs::path&)>& fill,
              std::size_t files, std::size_t bytes) {
  fs::path src = base / name / "src", dst = base / name / "dst", rs = base / name / "rsync";
  fill(src);
  const char* threads_env = std::getenv("KAVRI_BENCH_THREADS");
  Runtime rt(threads_env ? static_cast<unsigned>(std::atoi(threads_env)) : kDefaultRuntimeThreads);
  Node a = rt.block_on(start_node((base / name / "a").string(), 0));
  Node b = rt.block_on(start_node((base / name / "b").string(), 0));
  std::string text = rt.block_on(share_folder(a, src.string(), name, records::AccessMode::ReadWrite,
                                              records::SyncMode::TwoWay, "tok_bench"));
  auto t0 = Clock::now();
  auto summary = rt.block_on(sync::sync_from_ticket(b, records::decode_pairing_ticket(text), dst));
  double ours = seconds_since(t0);
  t0 = Clock::now();
  std::string cmd = "rsync -a '" + src.string() + "/' '" + rs.string() + "/'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "rsync failed\n");
  double theirs = seconds_since(t0);
  std::printf("%-12s files=%zu bytes=%zu transferred=%llu  join %.3f s (%.0f files/s, %.1f MB/s)  rsync %.3f s  ratio %.1fx\n",
              name, files, bytes, static_cast<unsigned long long>(summary.files_transferred), ours, files / ours,
              bytes / ours / 1e6, theirs, ours / theirs);
  a = Node{};
  b = Node{};
  rt.shutdown();
}

}  // namespace

int run(int argc, char** argv) {
  const char* ns = std::getenv("KAVRI_NETNS");
  if (!ns || std::string(ns) != "1") {
    std::fprintf(stderr, "run inside the private network namespace (scripts/netns.sh)\n");
    return 2;
  }
  fs::path base = fs::temp_directory_path() / ("kavri-bench-sync-" + std::to_string(::getpid()));
  std::mt19937_64 rng(1);
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      auto x = arg.find('x');
      if (x == std::string::npos) {
        std::size_t mib = std::stoul(arg);
        std::string name = "one_" + arg + "MiB";
        run_case(name.c_str(), base, [&](const fs::path& src) { write_random(src / "big.bin", mib << 20, rng); }, 1,
                 mib << 20);
      } else {
        std::size_t n = std::stoul(arg.substr(0, x)), kib = std::stoul(arg.substr(x + 1));
        std::string name = arg + "KiB";
        run_case(name.c_str(), base,
                 [&](const fs::path& src) {
                   for (std::size_t k = 0; k < n; ++k)
                     write_random(src / ("d" + std::to_string(k / 100)) / ("f" + std::to_string(k)), kib << 10, rng);
                 },
                 n, n * (kib << 10));
      }
    }
    fs::remove_all(base);
    return 0;
  }
  run_case("one_64MiB", base, [&](const fs::path& src) { write_random(src / "big.bin", 64u << 20, rng); }, 1,
           64u << 20);
  run_case("2000x16KiB", base,
           [&](const fs::path& src) {
             for (int i = 0; i < 2000; ++i)
               write_random(src / ("d" + std::to_string(i / 100)) / ("f" + std::to_string(i)), 16384, rng);
           },
           2000, 2000u * 16384);
  fs::remove_all(base);
  return 0;
}

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  try {
    return run(argc, argv);
  } catch (const kavri::Error& e) {
    std::fprintf(stderr, "%s", e.report().c_str());
    return 1;
  }
}
