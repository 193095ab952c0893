// A Quick Drop of one large file (1 GiB by default) between two engines on
// loopback, against `cp` of the same file in the same run. The receiver runs
// in a process of its own so that its peak memory (ru_maxrss) is its own.
// Goals: at least 100 MB/s, and a receiver peak RSS under 64 MiB.
//
// Opens sockets: run it inside the private namespace
// (bash scripts/netns.sh build-x/bench/bench_drop_transfer [SIZE_MIB] [THREADS]);
// THREADS is the number of runtime threads of each engine (default: the
// programs' own, kDefaultRuntimeThreads).
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "engine/util/allocator.h"
#include "engine/drop/drop.h"
#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/util/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The receiving process: reads the ticket text, claims the drop, and writes
// "seconds bytes files rss_before_kib rss_peak_kib" back.
[[noreturn]] void receiver(const fs::path& dir, unsigned threads, int ticket_in, int result_out) {
  std::string text = read_all(ticket_in);
  std::string result;
  {
    kavri::Runtime rt(threads);
    try {
      kavri::Node node = rt.block_on(kavri::start_node((dir / "recv_data").string(), 0));
      auto ticket = kavri::records::decode_drop_ticket(text);
      const long before = peak_rss_kib();
      auto t0 = Clock::now();
      auto summary = rt.block_on(kavri::drop::receive_drop(node, ticket, std::nullopt, dir / "received"));
      const double took = seconds_since(t0);
      char line[256];
      std::snprintf(line, sizeof line, "%.6f %llu %llu %ld %ld", took,
                    static_cast<unsigned long long>(summary.bytes_transferred),
                    static_cast<unsigned long long>(summary.files_transferred), before, peak_rss_kib());
      result = line;
      node = kavri::Node{};
    } catch (const kavri::Error& e) {
      std::fprintf(stderr, "receiver: %s\n", e.debug().c_str());
    }
    rt.shutdown();
  }
  write_all(result_out, result);
  ::close(result_out);
  std::_Exit(result.empty() ? 1 : 0);
}

}  // namespace

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                     : kavri::kDefaultRuntimeThreads;
  const double bytes = static_cast<double>(mib) * 1048576.0;

  std::string tmpl = (fs::temp_directory_path() / "kavri-drop-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path file = dir / "big.bin";
  kavri::bench::write_random_file(file, mib);

  // Reference: cp of the same file (source in the page cache, as for the drop).
  auto t0 = Clock::now();
  if (std::system(("cp '" + file.string() + "' '" + (dir / "copy.bin").string() + "'").c_str()) != 0) return 1;
  const double cp_seconds = seconds_since(t0);
  fs::remove(dir / "copy.bin");

  // The receiver is forked before any thread exists in this process.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    receiver(dir, threads, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::string result;
  double create_seconds = 0;
  {
    kavri::Runtime rt(threads);
    kavri::Node node = rt.block_on(kavri::start_node((dir / "send_data").string(), 0));
    t0 = Clock::now();
    std::vector<std::string> paths = {file.string()};
    auto ticket = rt.block_on(kavri::drop::create_drop(node, paths));
    create_seconds = seconds_since(t0);
    write_all(to_child[1], kavri::records::encode_drop_ticket(ticket));
    ::close(to_child[1]);
    result = read_all(from_child[0]);
    node = kavri::Node{};
    rt.shutdown();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);

  double drop_seconds = 0;
  unsigned long long moved = 0, files = 0;
  long rss_before = 0, rss_peak = 0;
  if (std::sscanf(result.c_str(), "%lf %llu %llu %ld %ld", &drop_seconds, &moved, &files, &rss_before, &rss_peak) != 5 ||
      files != 1 || moved != static_cast<unsigned long long>(bytes)) {
    std::fprintf(stderr, "the drop failed (receiver said: \"%s\")\n", result.c_str());
    fs::remove_all(dir);
    return 1;
  }
  const bool same = fs::file_size(dir / "received" / "big.bin") == fs::file_size(file);

  std::printf("file                      %zu MiB (%u runtime threads per engine)\n", mib, threads);
  std::printf("cp                        %8.3f s  %8.1f MB/s\n", cp_seconds, bytes / cp_seconds / 1e6);
  std::printf("create_drop (hashing)     %8.3f s  %8.1f MB/s\n", create_seconds, bytes / create_seconds / 1e6);
  std::printf("receive_drop (loopback)   %8.3f s  %8.1f MB/s   goal >= 100 MB/s\n", drop_seconds,
              bytes / drop_seconds / 1e6);
  std::printf("drop / cp time            %8.2f x\n", drop_seconds / cp_seconds);
  std::printf("receiver peak RSS         %8.1f MiB (%.1f MiB before the receive)   goal < 64 MiB\n",
              static_cast<double>(rss_peak) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  std::printf("sender peak RSS           %8.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  std::printf("received file complete    %s\n", same ? "yes (digest verified by the receiver)" : "NO");
  fs::remove_all(dir);
  return same ? 0 : 1;
}
