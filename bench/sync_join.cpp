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
// file of N MiB, NxK (for example 20000x1) a join of N files of K KiB named
// "f<i>"; NxK:L the same with names of L bytes ("IMG_20251215_000123.jpg" at
// 23), and NxK:L/M paired rounds of joins with names of L bytes against the
// same tree with names of M bytes (KAVRI_BENCH_ROUNDS rounds, default 6),
// for example 1000x64:23/3.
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

// File `k` of `n`: "f<k>", or with `length` (not 0) a name of that many
// bytes (see bench::sized_name).
std::string sized_file_name(std::size_t k, std::size_t n, std::size_t length) {
  return length == 0 ? "f" + std::to_string(k) : bench::sized_name(k, n, length);
}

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

// One join of `src` into `dst` between two engines whose data directories
// are "a" and "b" in `work`, shared as `folder`.
struct Joined {
  double seconds = 0;
  unsigned long long transferred = 0;
  double joiner_cpu = 0, sharer_cpu = 0;
};

Joined timed_join(const fs::path& work, const fs::path& src, const fs::path& dst, const char* folder) {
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
    joiner(work / "b", dst, to_joiner[0], from_joiner[1]);
  }
  ::close(to_joiner[0]);
  ::close(from_joiner[1]);
  Runtime rt(bench_threads());
  Node a = rt.block_on(start_node((work / "a").string(), 0));
  std::string text = rt.block_on(share_folder(a, src.string(), folder, records::AccessMode::ReadWrite,
                                              records::SyncMode::TwoWay, "tok_bench"));
  const double sharer_cpu0 = cpu_seconds();
  write_all(to_joiner[1], text);
  ::close(to_joiner[1]);
  std::string result = read_all(from_joiner[0]);
  ::close(from_joiner[0]);
  Joined out;
  out.sharer_cpu = cpu_seconds() - sharer_cpu0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (std::sscanf(result.c_str(), "%lf %llu %lf", &out.seconds, &out.transferred, &out.joiner_cpu) != 3) {
    std::fprintf(stderr, "%s: the join failed\n", folder);
    std::exit(1);
  }
  a = Node{};
  rt.shutdown();
  return out;
}

// Waits until files written now are no longer brand new for a share: a file
// changed in the last two seconds is hashed afresh for every plan handed
// out (its metadata could still hide a change), which would time that rule
// instead of the join. KAVRI_BENCH_FRESH=1 times a tree written just
// before instead. The tree is flushed first: the join makes what it stores
// durable (syncfs), and must not be charged for the set-up's own writes.
void settle() {
  ::sync();
  if (!std::getenv("KAVRI_BENCH_FRESH")) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

void run_case(const char* name, const fs::path& base, const std::function<void(const fs::path&)>& fill,
              std::size_t files, std::size_t bytes) {
  fs::path src = base / name / "src", dst = base / name / "dst", rs = base / name / "rsync";
  fill(src);
  settle();
  const Joined joined = timed_join(base / name, src, dst, name);
  const double ours = joined.seconds, cpu = joined.joiner_cpu, sharer_cpu = joined.sharer_cpu;
  const unsigned long long transferred = joined.transferred;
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

// Paired rounds: `n` files of `kib` KiB with names of `length` bytes (A)
// and the same tree with names of `other` bytes (B), joined once each per
// round, A first in odd rounds and B first in even ones, so that a machine
// whose speed drifts during the run favours neither. Prints each round's
// times and A/B, and the median of the ratios (KAVRI_BENCH_ROUNDS rounds,
// default 6).
void paired_names(const fs::path& base, std::size_t n, std::size_t kib, std::size_t length, std::size_t other,
                  std::mt19937_64& rng) {
  const std::size_t lengths[2] = {length, other};
  for (int t = 0; t < 2; ++t)
    for (std::size_t k = 0; k < n; ++k)
      write_random(base / ("src" + std::to_string(t)) / ("d" + std::to_string(k / 100)) /
                       sized_file_name(k, n, lengths[t]),
                   kib << 10, rng);
  settle();
  const unsigned rounds = bench::bench_rounds(6);
  std::printf("%zux%zuKiB    names of %zu bytes (A) against %zu bytes (B), %u rounds\n", n, kib, length, other,
              rounds);
  std::vector<double> ratios;
  unsigned slower = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    double s[2];
    for (int i = 0; i < 2; ++i) {
      const int t = r % 2 == 0 ? i : 1 - i;
      const std::string folder = "names" + std::to_string(lengths[t]);
      const fs::path work = base / "work", dst = base / "dst";
      s[t] = timed_join(work, base / ("src" + std::to_string(t)), dst, folder.c_str()).seconds;
      fs::remove_all(work);
      fs::remove_all(dst);
      ::sync();
    }
    ratios.push_back(s[0] / s[1]);
    if (s[0] > s[1]) ++slower;
    std::printf("round %2u     join A %7.3f s  B %7.3f s  A/B %.3f\n", r + 1, s[0], s[1], s[0] / s[1]);
    std::fflush(stdout);
  }
  std::printf("join A/B median %.3f x   (A slower in %u of %u rounds)\n", bench::median(ratios), slower, rounds);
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
      std::size_t other = 0;
      const std::size_t name_length = bench::take_name_lengths(arg, &other);
      auto x = arg.find('x');
      if (x == std::string::npos) {
        std::size_t mib = std::stoul(arg);
        std::string name = "one_" + arg + "MiB";
        run_case(name.c_str(), base, [&](const fs::path& src) { write_random(src / "big.bin", mib << 20, rng); }, 1,
                 mib << 20);
      } else {
        std::size_t n = std::stoul(arg.substr(0, x)), kib = std::stoul(arg.substr(x + 1));
        if (name_length != 0 && sized_file_name(0, n, name_length).empty()) {
          std::fprintf(stderr, "names of %zu bytes cannot tell %zu files apart\n", name_length, n);
          return 2;
        }
        if (other != 0 && sized_file_name(0, n, other).empty()) {
          std::fprintf(stderr, "names of %zu bytes cannot tell %zu files apart\n", other, n);
          return 2;
        }
        if (other != 0) {
          paired_names(base / arg, n, kib, name_length, other, rng);
          continue;
        }
        std::string name = arg + "KiB" + (name_length ? "_" + std::to_string(name_length) : "");
        run_case(name.c_str(), base,
                 [&](const fs::path& src) {
                   for (std::size_t k = 0; k < n; ++k)
                     write_random(src / ("d" + std::to_string(k / 100)) / sized_file_name(k, n, name_length),
                                  kib << 10, rng);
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
