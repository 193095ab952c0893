// build_manifest of a 1 GiB file in the page cache against
// `b3sum --num-threads 1` on the same file, in the same run. Apart from the
// first chunk, build_manifest hashes every byte twice (each chunk's own
// digest numbers its leaves from 0, the file's tree from the chunk's place),
// so the goal is at most 2.2 times b3sum's time.
//
// Then 2000 files of 16 KiB, where the one chunk of a file is its whole tree
// and build_manifest hashes each byte once: against one b3sum over the same
// files.
//
// Usage: bench_storage_manifest [SIZE_MIB] [ROUNDS] [SMALL_FILES]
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
  int small_files = argc > 3 ? std::atoi(argv[3]) : 2000;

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

  // Small files, one chunk each.
  fs::path small = dir / "small";
  fs::create_directories(small);
  std::vector<std::string> names;
  std::string all;
  {
    std::vector<char> bytes(16384);
    std::uint32_t x = 88172645u;
    for (int i = 0; i < small_files; ++i) {
      for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<char>(x);
      }
      names.push_back("f" + std::to_string(i));
      std::ofstream(small / names.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }
  std::string b3small = "cd '" + small.native() + "' && b3sum --num-threads 1 --no-names f*";
  std::string expect_small = run(b3small);
  double best_b3s = 1e9, best_ms = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    run(b3small);
    best_b3s = std::min(best_b3s, seconds_since(t0));
    t0 = Clock::now();
    std::vector<kavri::Hash> digests;
    for (const auto& n : names)
      digests.push_back(kavri::storage::build_manifest(small, n, kavri::storage::kChunkSize).file_hash);
    best_ms = std::min(best_ms, seconds_since(t0));
    (void)digests;
  }
  std::printf("%d files of 16 KiB, best of %d rounds\n", small_files, rounds);
  std::printf("b3sum --num-threads 1: %.3f s (%.0f files/s)\n", best_b3s, small_files / best_b3s);
  std::printf("build_manifest:        %.3f s (%.0f files/s)\n", best_ms, small_files / best_ms);
  std::printf("ratio build_manifest / b3sum: %.2f\n", best_ms / best_b3s);
  fs::remove_all(dir);
  return 0;
}
