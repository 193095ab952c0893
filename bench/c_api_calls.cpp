// The C interface as the app uses it: libkavri_ffi.so opened with dlopen.
// Prints the time of an engine start and release (kavri_init then
// kavri_destroy) and of a Quick Drop of one file between two handles
// (kavri_create_drop then kavri_receive_drop by ticket), beside copying the
// same file with cp. Run inside the network namespace:
//   LD_LIBRARY_PATH=build/c_api scripts/netns.sh build/bench/bench_c_api_calls [MiB]
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "c_api/kavri.h"

namespace {

using Clock = std::chrono::steady_clock;

// Resolves `name` in the opened library and casts it to F, which callers take from the header's
// own declaration through decltype; a missing symbol ends the process, so every pointer returned
// is non-null.
template <class F>
F lookup(void* lib, const char* name) {
  void* p = dlsym(lib, name);
  if (p == nullptr) {
    std::fprintf(stderr, "missing %s\n", name);
    std::exit(1);
  }
  return reinterpret_cast<F>(p);
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // Exits with status 2 unless KAVRI_NETNS is exactly "1", keeping that refusal apart from the
  // status 1 of other failures.
  const char* ns = std::getenv("KAVRI_NETNS");
  if (ns == nullptr || std::string(ns) != "1") {
    std::fprintf(stderr, "run inside scripts/netns.sh\n");
    return 2;
  }
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  // RTLD_NOW binds every symbol while loading, so an unresolved dependency fails here and not
  // inside a timed call.
  void* lib = dlopen("libkavri_ffi.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  auto init = lookup<decltype(&kavri_init)>(lib, "kavri_init");
  auto destroy = lookup<decltype(&kavri_destroy)>(lib, "kavri_destroy");
  auto free_string = lookup<decltype(&kavri_free_string)>(lib, "kavri_free_string");
  auto create_drop = lookup<decltype(&kavri_create_drop)>(lib, "kavri_create_drop");
  auto receive_drop = lookup<decltype(&kavri_receive_drop)>(lib, "kavri_receive_drop");

  namespace fs = std::filesystem;
  // Named after the process id, so two runs at once use different directories.
  fs::path root = fs::temp_directory_path() / ("kavri_bench_ffi_" + std::to_string(::getpid()));
  fs::create_directories(root);

  // Engine start and release.
  constexpr int kRounds = 20;
  double total = 0;
  // Each round starts an engine on the same data directory and releases it; the printed figure is
  // the mean over the 20 rounds.
  for (int i = 0; i < kRounds; ++i) {
    auto start = Clock::now();
    EngineHandle* h = init((root / "data").c_str(), 0);
    destroy(h);
    total += ms_since(start);
  }
  std::printf("kavri_init + kavri_destroy: %.2f ms per round (%d rounds)\n", total / kRounds, kRounds);

  // One file through a Quick Drop, against cp.
  fs::path file = root / "payload.bin";
  {
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    std::ofstream out(file, std::ios::binary);
    for (std::uint64_t i = 0; i < mib; ++i) {
      // Stamps the block's index into its first byte so that consecutive MiB differ, e.g. block 3
      // starts with byte 3; the index wraps every 256 blocks.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Two handles with data directories of their own: `a` offers the drop and `b` claims it.
  EngineHandle* a = init((root / "a").c_str(), 0);
  EngineHandle* b = init((root / "b").c_str(), 0);
  nlohmann::json paths = nlohmann::json::array({file.string()});
  auto start = Clock::now();
  // create_drop takes the paths as a JSON array text and answers with JSON text, which is parsed
  // before it is released.
  char* created = create_drop(a, paths.dump().c_str());
  double create_ms = ms_since(start);
  auto answer = nlohmann::json::parse(created);
  free_string(created);
  std::string ticket = answer.at("ticket_payload").get<std::string>();
  start = Clock::now();
  char* received = receive_drop(b, ticket.c_str(), nullptr, (root / "inbox").c_str());
  double receive_ms = ms_since(start);
  // A null answer is printed as "(null)".
  std::string result = received ? received : "(null)";
  free_string(received);
  destroy(b);
  destroy(a);

  start = Clock::now();
  // This timing includes starting the shell that std::system runs.
  std::string cp = "cp " + file.string() + " " + (root / "copy.bin").string();
  if (std::system(cp.c_str()) != 0) return 1;
  double cp_ms = ms_since(start);

  // Throughput divides the MiB by the receive time in seconds, e.g. 256 MiB received in 2000 ms
  // gives 128 MiB/s.
  std::printf("%llu MiB drop: create (hashing) %.0f ms, receive %.0f ms (%.0f MiB/s); cp %.0f ms; "
              "receive/cp %.1fx\n  answer %s\n",
              static_cast<unsigned long long>(mib), create_ms, receive_ms,
              static_cast<double>(mib) / (receive_ms / 1000), cp_ms, receive_ms / cp_ms,
              result.c_str());
  fs::remove_all(root);
  return 0;
}
