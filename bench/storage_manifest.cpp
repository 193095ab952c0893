// build_manifest of a 1 GiB file in the page cache against
// `b3sum --num-threads 1` on the same file, in the same run. build_manifest
// hashes every byte twice (per chunk and for the whole file), so the goal is
// at most 2.2 times b3sum's time.
//
// Usage: bench_storage_manifest [SIZE_MIB] [ROUNDS]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/storage/chunker.h"
#include "engine/util/hex.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string run(const std::string& cmd) {
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) std::exit(1);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) {
    std::fprintf(stderr, "command failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  std::string tmpl = (fs::temp_directory_path() / "kavri-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  fs::path file = dir / "big.bin";
  kavri::bench::write_random_file(file, mib);
  std::string b3cmd = "b3sum --num-threads 1 --no-names '" + file.native() + "'";
  std::string expect = run(b3cmd).substr(0, 64);  // also warms the page cache

  double best_b3 = 1e9, best_manifest = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    run(b3cmd);
    best_b3 = std::min(best_b3, seconds_since(t0));

    t0 = Clock::now();
    auto m = kavri::storage::build_manifest(dir, "big.bin", kavri::storage::kChunkSize);
    best_manifest = std::min(best_manifest, seconds_since(t0));
    if (kavri::to_hex(m.file_hash) != expect || m.chunks.size() != mib * 4) {
      std::fprintf(stderr, "digest or chunk count differs from b3sum\n");
      return 1;
    }
  }
  double gib = static_cast<double>(mib) / 1024.0;
  std::printf("file: %zu MiB in the page cache, best of %d rounds\n", mib, rounds);
  std::printf("b3sum --num-threads 1: %.3f s (%.2f GiB/s)\n", best_b3, gib / best_b3);
  std::printf("build_manifest:        %.3f s (%.2f GiB/s)\n", best_manifest, gib / best_manifest);
  std::printf("ratio build_manifest / b3sum: %.2f (goal <= 2.20)\n", best_manifest / best_b3);
  fs::remove_all(dir);
  return 0;
}
