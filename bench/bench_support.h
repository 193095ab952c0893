#pragma once
// Shared by the benchmarks: test data that compresses nowhere.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kavri::bench {

// Writes `mib` MiB of xorshift bytes (the same bytes for the same size).
inline void write_random_file(const std::filesystem::path& file, std::size_t mib) {
  std::vector<char> block(1 << 20);
  std::uint32_t x = 2463534242u;
  std::ofstream out(file, std::ios::binary);
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& b : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

}  // namespace kavri::bench
