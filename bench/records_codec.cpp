// The chunk codec: encoding and decoding a DropChunkData carrying a full
// 1048576-byte piece of random bytes, against a memcpy of the same JSON
// size. Figures are bytes of JSON text per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "engine/records/wire.h"

namespace {

using namespace kavri::records;

DropChunkData make_piece() {
  DropChunkData m{"drop_0123456789ab", 0, 7, std::vector<std::uint8_t>(1048576)};
  std::mt19937_64 rng(42);
  for (auto& b : m.data) b = static_cast<std::uint8_t>(rng());
  return m;
}

const WireMessage& piece() {
  static const WireMessage m = make_piece();
  return m;
}

const std::string& piece_json() {
  static const std::string json = wire_message_to_json(piece());
  return json;
}

void BM_Encode(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    wire_message_to_json(piece(), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * piece_json().size()));
}

void BM_Decode(benchmark::State& state) {
  const std::string& json = piece_json();
  for (auto _ : state) {
    WireMessage m = wire_message_from_json(json);
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

// The same piece, but each decode reads a different copy of it, far apart
// in memory, as a receiver meets it: the text was written by another thread
// some time ago and is no longer in the cache.
void BM_DecodeCold(benchmark::State& state) {
  const std::string& json = piece_json();
  std::vector<std::string> copies(64, json);
  std::size_t k = 0;
  for (auto _ : state) {
    WireMessage m = wire_message_from_json(copies[k++ % copies.size()]);
    benchmark::DoNotOptimize(&m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

void BM_MemcpyReference(benchmark::State& state) {
  const std::string& json = piece_json();
  std::string dst(json.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), json.data(), json.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}

BENCHMARK(BM_Encode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeCold)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyReference)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
