// scan_folder of 10,000 files of 1 KiB each (100 folders of 100 files) into
// a fresh catalog, then warm rescans of the unchanged tree. Goal: at least
// 5,000 files per second with a warm cache.
//
// Usage: bench_storage_scan [FILES] [ROUNDS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/storage/catalog.h"
#include "engine/storage/scan.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;

  std::string tmpl = (fs::temp_directory_path() / "kavri-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  fs::path dir = tmpl;
  fs::path root = dir / "root";
  std::string content(1024, 'x');
  for (int i = 0; i < files; ++i) {
    fs::path sub = root / ("d" + std::to_string(i / 100));
    // Files go 100 to a folder, so folder d<i/100> is created with its first file; 250 files give
    // d0, d1 and d2.
    if (i % 100 == 0) fs::create_directories(sub);
    // The first two bytes hold the low 16 bits of i, so no two of the first 65,536 files have the
    // same contents; i = 300 writes bytes 44 and 1.
    content[0] = static_cast<char>(i);
    content[1] = static_cast<char>(i >> 8);
    std::ofstream(sub / ("f" + std::to_string(i)), std::ios::binary) << content;
  }

  // Every scan uses this one catalog, so the first call fills it and each later call rescans
  // against what it holds.
  auto catalog = kavri::storage::open_catalog(kavri::storage::catalog_path(dir, "bench"));
  auto timed_scan = [&] {
    auto t0 = Clock::now();
    auto result = kavri::storage::scan_folder(catalog, "bench", root);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    // The result has one entry per file and per folder, so 10,000 files give 10,000 + 100 = 10,100
    // entries.
    if (result.size() != static_cast<std::size_t>(files + (files + 99) / 100)) {
      std::fprintf(stderr, "unexpected entry count %zu\n", result.size());
      std::exit(1);
    }
    return s;
  };
  double first = timed_scan();
  double best = 1e9;
  // Only the fastest rescan is reported.
  for (int r = 0; r < rounds; ++r) best = std::min(best, timed_scan());
  std::printf("files: %d of 1 KiB in %d folders\n", files, (files + 99) / 100);
  std::printf("first scan (empty catalog): %.3f s, %.0f files/s\n", first, files / first);
  std::printf("warm rescan, best of %d:    %.3f s, %.0f files/s (goal >= 5000)\n", rounds, best,
              files / best);
  fs::remove_all(dir);
  return 0;
}
