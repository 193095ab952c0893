// Folder sync over loopback: a join of (a) one 64 MiB file and (b) 2,000
// files of 16 KiB, each against references on the same tree in the same run:
// a local `rsync -a`, `rsync -a` over TCP from an rsync daemon on a loopback
// port, and for one-file cases a plain TCP copy of the file over loopback
// (read, send, receive, write, fsync: the least a network copy must do).
// The sharing and the joining node run in two processes, each with its own
// runtime, as on two devices; CPU seconds are printed for each.
// Run inside the private network namespace: scripts/netns.sh build/bench/bench_sync_join
// KAVRI_BENCH_THREADS sets the runtime's threads (default: the programs' own);
// KAVRI_BENCH_NO_REFERENCE=1 times the join alone (for comparing builds).
// With arguments, the cases are given instead: a number N is a join of one
// file of N MiB, NxK (for example 20000x1) a join of N files of K KiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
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

using bench::cpu_seconds;
using bench::read_all;
using bench::seconds_since;
using bench::write_all;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// One file sent over a loopback TCP connection and written (and fsynced)
// on the other side, as a plain program would copy it.
double tcp_copy(const fs::path& file, const fs::path& dst) {
  std::uint16_t port;
  int listener = bench::listen_loopback(port);
  if (listener < 0) fail("listen");
  auto t0 = Clock::now();
  std::thread sender([&] {
    int conn = ::accept(listener, nullptr, nullptr);
    int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (conn < 0 || in < 0) fail("tcp copy: send side");
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::read(in, buf.data(), buf.size())) > 0;)
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(conn, buf.data() + off, static_cast<std::size_t>(n - off), 0);
        if (w <= 0) fail("tcp copy: send");
        off += w;
      }
    ::close(in);
    ::close(conn);
  });
  int conn = bench::connect_loopback(port);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (conn < 0 || out < 0) fail("tcp copy: receive side");
  std::vector<char> buf(1 << 20);
  for (ssize_t n; (n = ::recv(conn, buf.data(), buf.size(), 0)) > 0;)
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) fail("tcp copy: write");
      off += w;
    }
  if (::fsync(out) != 0) fail("tcp copy: fsync");
  ::close(out);
  ::close(conn);
  sender.join();
  ::close(listener);
  return seconds_since(t0);
}

unsigned bench_threads() {
  const char* threads_env = std::getenv("KAVRI_BENCH_THREADS");
  return threads_env ? static_cast<unsigned>(std::atoi(threads_env)) : default_runtime_threads();
}

// The joining process (as on another device, an engine of its own): reads
// the ticket, joins into `dst` and writes "seconds files cpu_seconds" back.
[[noreturn]] void joiner(const fs::path& data, const fs::path& dst, int ticket_in, int result_out) {
  std::string text = read_all(ticket_in);
  std::string result;
  {
    Runtime rt(bench_threads());
    try {
      Node b = rt.block_on(start_node(data.string(), 0));
      auto ticket = records::decode_pairing_ticket(text);
      const double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      auto summary = rt.block_on(sync::sync_from_ticket(b, ticket, dst));
      const double took = seconds_since(t0);
      char line[128];
      std::snprintf(line, sizeof line, "%.6f %llu %.3f", took,
                    static_cast<unsigned long long>(summary.files_transferred), cpu_seconds() - cpu0);
      result = line;
      b = Node{};
    } catch (const Error& e) {
      std::fprintf(stderr, "joiner: %s\n", e.debug().c_str());
    }
    rt.shutdown();
  }
  write_all(result_out, result);
  ::close(result_out);
  std::_Exit(result.empty() ? 1 : 0);
}

void run_case(const char* name, const fs::path& base, const std::function<void(const fs::path&)>& fill,
              std::size_t files, std::size_t bytes) {
  fs::path src = base / name / "src", dst = base / name / "dst", rs = base / name / "rsync";
  fill(src);
  // The tree just written is flushed first: the join makes what it stores
  // durable (syncfs), and must not be charged for the set-up's own writes.
  ::sync();
  // Shared files are usually not brand new: a file changed in the last two
  // seconds is hashed afresh for every plan handed out (its metadata could
  // still hide a change), which would time that rule instead of the join.
  // KAVRI_BENCH_FRESH=1 times a tree written just before instead.
  if (!std::getenv("KAVRI_BENCH_FRESH")) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  // The joining node runs in a process of its own, started before this
  // one has any thread, as it would on another device.
  int to_joiner[2], from_joiner[2];
  if (::pipe(to_joiner) != 0 || ::pipe(from_joiner) != 0) std::exit(1);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) std::exit(1);
  if (pid == 0) {
    ::close(to_joiner[1]);
    ::close(from_joiner[0]);
    joiner(base / name / "b", dst, to_joiner[0], from_joiner[1]);
  }
  ::close(to_joiner[0]);
  ::close(from_joiner[1]);
  Runtime rt(bench_threads());
  Node a = rt.block_on(start_node((base / name / "a").string(), 0));
  std::string text = rt.block_on(share_folder(a, src.string(), name, records::AccessMode::ReadWrite,
                                              records::SyncMode::TwoWay, "tok_bench"));
  const double sharer_cpu0 = cpu_seconds();
  write_all(to_joiner[1], text);
  ::close(to_joiner[1]);
  std::string result = read_all(from_joiner[0]);
  ::close(from_joiner[0]);
  const double sharer_cpu = cpu_seconds() - sharer_cpu0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double ours = 0, cpu = 0;
  unsigned long long transferred = 0;
  if (std::sscanf(result.c_str(), "%lf %llu %lf", &ours, &transferred, &cpu) != 3) {
    std::fprintf(stderr, "%s: the join failed\n", name);
    std::exit(1);
  }
  a = Node{};
  rt.shutdown();
  std::printf("%-12s files=%zu bytes=%zu transferred=%llu  join %.3f s (%.0f files/s, %.1f MB/s)"
              "  CPU joiner %.2f s, sharer %.2f s\n",
              name, files, bytes, transferred, ours, files / ours, bytes / ours / 1e6, cpu, sharer_cpu);
  std::fflush(stdout);
  if (std::getenv("KAVRI_BENCH_NO_REFERENCE")) return;
  auto t0 = Clock::now();
  std::string cmd = "rsync -a '" + src.string() + "/' '" + rs.string() + "/'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "rsync failed\n");
  double local = seconds_since(t0);
  double tcp = bench::rsync_over_tcp(src, base / name / "rsync-tcp", base / name / "rsyncd");
  std::printf("%-12s rsync -a local %.3f s (%.0f files/s, join %.1fx)  rsync -a over TCP %.3f s (%.0f files/s, join %.1fx)\n",
              "", local, files / local, ours / local, tcp, files / tcp, ours / tcp);
  if (files == 1) {
    fs::path only = fs::recursive_directory_iterator(src)->path();
    double copy = tcp_copy(only, base / name / "tcp-copy.bin");
    std::printf("%-12s TCP copy %.3f s (%.1f MB/s, join %.1fx)\n", "", copy, bytes / copy / 1e6, ours / copy);
  }
  std::fflush(stdout);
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
