// Quick Drops between two engines on loopback, each against references in
// the same run.
//
// One large file (1 GiB by default), against `cp` of the same file and a
// plain loopback TCP copy of it (the file read and sent by one thread,
// received and written to a new file by another). The receiver runs in a
// process of its own so that its peak memory (ru_maxrss) is its own.
// Goals: at least 100 MB/s, and a receiver peak RSS under 64 MiB.
//
// Many small files (2,000 of 16 KiB by default, in 20 folders), against the
// join of the same tree between two engines and `rsync -a` of it over TCP
// from an rsync daemon on a loopback port. Goals: within 1.5x the join and
// within 4x rsync over TCP.
//
// Opens sockets: run it inside the private namespace
// (bash scripts/netns.sh build-x/bench/bench_drop_transfer [CASE] [THREADS]);
// CASE is a size in MiB for the one-file case, NxK for N files of K KiB
// (for example 2000x16), or Nsame for one file offered N times (every copy
// but the first takes a numbered name); without it both default cases run.
// NxK:L names the files with L bytes each ("IMG_20251215_000123.jpg" at 23)
// instead of "f<i>"; NxK:L/M compares names of L bytes with names of M bytes
// in paired rounds of a drop and a join each (KAVRI_BENCH_ROUNDS, default 6),
// for example 1000x64:23/3. THREADS is the number of runtime threads of each
// engine (default: the programs' own, default_runtime_threads()).
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/util/allocator.h"
#include "engine/drop/drop.h"
#include "engine/node.h"
#include "engine/records/tickets.h"
#include "engine/sync/sync_client.h"
#include "engine/util/runtime.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using kavri::bench::cpu_seconds;
using kavri::bench::read_all;
using kavri::bench::seconds_since;
using kavri::bench::write_all;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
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
      const double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      auto summary = rt.block_on(kavri::drop::receive_drop(node, ticket, std::nullopt, dir / "received"));
      const double took = seconds_since(t0);
      char line[256];
      std::snprintf(line, sizeof line, "%.6f %llu %llu %ld %ld %.3f", took,
                    static_cast<unsigned long long>(summary.bytes_transferred),
                    static_cast<unsigned long long>(summary.files_transferred), before, peak_rss_kib(),
                    cpu_seconds() - cpu0);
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

// The TCP reference: the file read in 1 MiB blocks and sent through one
// loopback connection; the other side writes what it receives to `to`.
// Returns the seconds from the connection's start to the copy being closed,
// or a negative value on failure.
double tcp_copy(const fs::path& from, const fs::path& to) {
  std::uint16_t port = 0;
  int listener = kavri::bench::listen_loopback(port);
  if (listener < 0) return -1;
  bool received = false;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buf(1 << 20);
    ssize_t n;
    bool ok = out >= 0;
    while (ok && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0) {
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w = ::write(out, buf.data() + done, static_cast<std::size_t>(n - done));
        ok = w > 0;
        done += w;
      }
    }
    received = ok && ::close(out) == 0;
    ::close(fd);
  });
  auto t0 = Clock::now();
  int fd = kavri::bench::connect_loopback(port);
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  bool sent = fd >= 0 && in >= 0;
  std::vector<char> buf(1 << 20);
  ssize_t n;
  while (sent && (n = ::read(in, buf.data(), buf.size())) > 0) {
    for (ssize_t done = 0; sent && done < n;) {
      ssize_t k = ::send(fd, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
      sent = k > 0;
      done += k;
    }
  }
  if (in >= 0) ::close(in);
  if (fd >= 0) ::close(fd);
  server.join();
  const double took = seconds_since(t0);
  ::close(listener);
  return sent && received ? took : -1;
}

// The one-file case; true when it succeeded.
bool big_file_case(std::size_t mib, unsigned threads) {
  const double bytes = static_cast<double>(mib) * 1048576.0;

  std::string tmpl = (fs::temp_directory_path() / "kavri-drop-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  const fs::path file = dir / "big.bin";
  kavri::bench::write_random_file(file, mib);

  // Reference: cp of the same file (source in the page cache, as for the drop).
  auto t0 = Clock::now();
  if (std::system(("cp '" + file.string() + "' '" + (dir / "copy.bin").string() + "'").c_str()) != 0) return false;
  const double cp_seconds = seconds_since(t0);
  fs::remove(dir / "copy.bin");

  // The TCP reference, once before the drop and once after it (the first
  // writes into page-cache memory never used before, as the drop does).
  const double tcp_first = tcp_copy(file, dir / "tcp.bin");
  fs::remove(dir / "tcp.bin");

  // The receiver is forked while no other thread exists in this process.
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    receiver(dir, threads, to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::string result;
  double create_seconds = 0;
  double sender_cpu = 0;  // CPU seconds of the sending process while the drop ran
  {
    kavri::Runtime rt(threads);
    kavri::Node node = rt.block_on(kavri::start_node((dir / "send_data").string(), 0));
    t0 = Clock::now();
    std::vector<std::string> paths = {file.string()};
    auto ticket = rt.block_on(kavri::drop::create_drop(node, paths));
    create_seconds = seconds_since(t0);
    sender_cpu = cpu_seconds();
    write_all(to_child[1], kavri::records::encode_drop_ticket(ticket));
    ::close(to_child[1]);
    result = read_all(from_child[0]);
    sender_cpu = cpu_seconds() - sender_cpu;
    node = kavri::Node{};
    rt.shutdown();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);

  double drop_seconds = 0;
  unsigned long long moved = 0, files = 0;
  long rss_before = 0, rss_peak = 0;
  double receiver_cpu = 0;
  if (std::sscanf(result.c_str(), "%lf %llu %llu %ld %ld %lf", &drop_seconds, &moved, &files, &rss_before, &rss_peak,
                  &receiver_cpu) != 6 ||
      files != 1 || moved != static_cast<unsigned long long>(bytes)) {
    std::fprintf(stderr, "the drop failed (receiver said: \"%s\")\n", result.c_str());
    fs::remove_all(dir);
    return false;
  }
  const bool same = fs::file_size(dir / "received" / "big.bin") == fs::file_size(file);
  fs::remove(dir / "received" / "big.bin");
  const double tcp_second = tcp_copy(file, dir / "tcp.bin");
  const bool tcp_ok = tcp_first > 0 && tcp_second > 0 && fs::file_size(dir / "tcp.bin") == fs::file_size(file);
  // The faster of the two is the reference: on a virtual machine, writing
  // into fresh page-cache memory sometimes costs several times more, and
  // the slower figure would flatter the drop.
  const double tcp_seconds = std::min(tcp_first, tcp_second);
  fs::remove(dir / "tcp.bin");

  std::printf("file                      %zu MiB (%u runtime threads per engine)\n", mib, threads);
  std::printf("cp                        %8.3f s  %8.1f MB/s\n", cp_seconds, bytes / cp_seconds / 1e6);
  std::printf("create_drop (hashing)     %8.3f s  %8.1f MB/s\n", create_seconds, bytes / create_seconds / 1e6);
  std::printf("receive_drop (loopback)   %8.3f s  %8.1f MB/s   goal >= 100 MB/s\n", drop_seconds,
              bytes / drop_seconds / 1e6);
  if (tcp_ok) {
    std::printf("TCP copy (loopback)       %8.3f s  %8.1f MB/s   (before the drop %.3f s, after %.3f s)\n",
                tcp_seconds, bytes / tcp_seconds / 1e6, tcp_first, tcp_second);
  } else {
    std::printf("TCP copy (loopback)       failed\n");
  }
  std::printf("drop CPU time             %8.3f s  (sender %.3f s, receiver %.3f s)\n", sender_cpu + receiver_cpu,
              sender_cpu, receiver_cpu);
  std::printf("drop / cp time            %8.2f x\n", drop_seconds / cp_seconds);
  if (tcp_ok) std::printf("drop / TCP copy time      %8.2f x   goal <= 8 x\n", drop_seconds / tcp_seconds);
  std::printf("receiver peak RSS         %8.1f MiB (%.1f MiB before the receive)   goal < 64 MiB\n",
              static_cast<double>(rss_peak) / 1024.0, static_cast<double>(rss_before) / 1024.0);
  std::printf("sender peak RSS           %8.1f MiB\n", static_cast<double>(peak_rss_kib()) / 1024.0);
  std::printf("received file complete    %s\n", same ? "yes (digest verified by the receiver)" : "NO");
  fs::remove_all(dir);
  return same && tcp_ok;
}

// One transfer from an engine of this process, which `offer` sets up (it
// returns the ticket text), to one in a child process, where `take` claims
// it (returning the number of files it got): "seconds files cpu" of the
// claim, or empty when it failed.
using Offer = std::function<std::string(kavri::Runtime&, const kavri::Node&)>;
using Take = std::function<std::uint64_t(kavri::Runtime&, const kavri::Node&, const std::string&)>;
std::string timed_transfer(const fs::path& work, unsigned threads, const Offer& offer, const Take& take) {
  kavri::bench::Child child([&](const std::string& text) -> std::string {
    std::string result;
    kavri::Runtime rt(threads);
    try {
      kavri::Node node = rt.block_on(kavri::start_node((work / "taking_data").string(), 0));
      const double cpu0 = cpu_seconds();
      auto t0 = Clock::now();
      const std::uint64_t files = take(rt, node, text);
      char line[128];
      std::snprintf(line, sizeof line, "%.6f %llu %.3f", seconds_since(t0), static_cast<unsigned long long>(files),
                    cpu_seconds() - cpu0);
      result = line;
      node = kavri::Node{};
    } catch (const kavri::Error& e) {
      std::fprintf(stderr, "receiving side: %s\n", e.debug().c_str());
    }
    rt.shutdown();
    return result;
  });
  kavri::Runtime rt(threads);
  std::string result;
  {
    kavri::Node node = rt.block_on(kavri::start_node((work / "offering_data").string(), 0));
    result = child.exchange(offer(rt, node));
  }
  rt.shutdown();
  return result;
}

// A drop of `paths` into `dst` (see timed_transfer).
std::string drop_files(const std::vector<std::string>& paths, const fs::path& dst, const fs::path& work,
                       unsigned threads) {
  return timed_transfer(
      work, threads,
      [&](kavri::Runtime& rt, const kavri::Node& node) {
        return kavri::records::encode_drop_ticket(rt.block_on(kavri::drop::create_drop(node, paths)));
      },
      [&](kavri::Runtime& rt, const kavri::Node& node, const std::string& text) {
        auto ticket = kavri::records::decode_drop_ticket(text);
        return rt.block_on(kavri::drop::receive_drop(node, ticket, std::nullopt, dst)).files_transferred;
      });
}

// The join of `src` into `dst` (see timed_transfer).
std::string join_tree(const fs::path& src, const fs::path& dst, const fs::path& work, unsigned threads) {
  return timed_transfer(
      work, threads,
      [&](kavri::Runtime& rt, const kavri::Node& node) {
        return rt.block_on(kavri::share_folder(node, src.string(), "bench", kavri::records::AccessMode::ReadWrite,
                                               kavri::records::SyncMode::TwoWay, "tok_bench"));
      },
      [&](kavri::Runtime& rt, const kavri::Node& node, const std::string& text) {
        auto ticket = kavri::records::decode_pairing_ticket(text);
        return rt.block_on(kavri::sync::sync_from_ticket(node, ticket, dst)).files_transferred;
      });
}

// The tree of the many-files cases: `count` files of `kib` KiB in folders of
// 100, named "f<i>", or with `name_length` (not 0) names of that many bytes
// (see sized_name). Returns the files' paths, sorted; empty when the names
// cannot be that short.
std::vector<std::string> write_tree(const fs::path& src, std::size_t count, std::size_t kib,
                                    std::size_t name_length) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name =
        name_length == 0 ? "f" + std::to_string(i) : kavri::bench::sized_name(i, count, name_length);
    if (name.empty()) return {};
    const fs::path file = src / ("d" + std::to_string(i / 100)) / name;
    kavri::bench::write_random_bytes(file, kib << 10, static_cast<std::uint32_t>(i));
    paths.push_back(file.string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The many-files case; true when it succeeded.
bool many_files_case(std::size_t count, std::size_t kib, std::size_t name_length, unsigned threads) {
  std::string tmpl = (fs::temp_directory_path() / "kavri-drop-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  const fs::path src = dir / "src";
  const std::vector<std::string> paths = write_tree(src, count, kib, name_length);
  if (paths.empty()) {
    std::fprintf(stderr, "names of %zu bytes cannot tell %zu files apart\n", name_length, count);
    return false;
  }
  // The tree just written is flushed first: the receives make what they
  // store durable, and must not be charged for the set-up's own writes.
  // Shared files are usually not brand new: the join hashes a file changed
  // in the last two seconds afresh for every plan.
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  double drop_s = 0, join_s = 0, drop_cpu = 0, join_cpu = 0;
  unsigned long long dropped = 0, joined = 0;
  std::string d = drop_files(paths, dir / "drop_dst", dir / "drop", threads);
  // KAVRI_BENCH_NO_REFERENCE=1 times the drop alone (for profiles).
  const bool references = std::getenv("KAVRI_BENCH_NO_REFERENCE") == nullptr;
  std::string j = references ? join_tree(src, dir / "join_dst", dir / "join", threads) : "1 0 0";
  const double rsync_s = references ? kavri::bench::rsync_over_tcp(src, dir / "rsync_dst", dir / "rsyncd") : 1;
  const bool ok = std::sscanf(d.c_str(), "%lf %llu %lf", &drop_s, &dropped, &drop_cpu) == 3 && dropped == count &&
                  std::sscanf(j.c_str(), "%lf %llu %lf", &join_s, &joined, &join_cpu) == 3 &&
                  (joined == count || !references) && rsync_s > 0;
  const double bytes = static_cast<double>(count * (kib << 10));
  if (ok) {
    std::printf("files                     %zu x %zu KiB, %s (%u runtime threads per engine)\n", count, kib,
                name_length == 0 ? "names f<i>" : (std::to_string(name_length) + "-byte names").c_str(), threads);
    std::printf("receive_drop (loopback)   %8.3f s  %8.0f files/s  %6.1f MB/s  receiver CPU %.2f s\n", drop_s,
                static_cast<double>(count) / drop_s, bytes / drop_s / 1e6, drop_cpu);
    std::printf("join (loopback)           %8.3f s  %8.0f files/s  %6.1f MB/s  joiner CPU %.2f s\n", join_s,
                static_cast<double>(count) / join_s, bytes / join_s / 1e6, join_cpu);
    std::printf("rsync -a over TCP         %8.3f s  %8.0f files/s\n", rsync_s, static_cast<double>(count) / rsync_s);
    std::printf("drop / join time          %8.2f x   goal <= 1.5 x\n", drop_s / join_s);
    std::printf("drop / rsync over TCP     %8.2f x   goal <= 4 x\n", drop_s / rsync_s);
  } else {
    std::fprintf(stderr, "the many-files case failed (drop \"%s\", join \"%s\", rsync %.3f)\n", d.c_str(),
                 j.c_str(), rsync_s);
  }
  std::fflush(stdout);
  fs::remove_all(dir);
  return ok;
}

// Paired rounds: the same tree with names of `length` bytes (A) and of
// `other` bytes (B), dropped and joined once each per round, A first in odd
// rounds and B first in even ones, so that a machine whose speed drifts
// during the run favours neither. Prints each round's times and A/B, and the
// median of the rounds' ratios (KAVRI_BENCH_ROUNDS rounds, default 6).
bool paired_names_case(std::size_t count, std::size_t kib, std::size_t length, std::size_t other,
                       unsigned threads) {
  std::string tmpl = (fs::temp_directory_path() / "kavri-drop-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  const std::size_t lengths[2] = {length, other};
  std::vector<std::string> paths[2];
  for (int t = 0; t < 2; ++t) {
    paths[t] = write_tree(dir / ("src" + std::to_string(t)), count, kib, lengths[t]);
    if (paths[t].empty()) {
      std::fprintf(stderr, "names of %zu bytes cannot tell %zu files apart\n", lengths[t], count);
      return false;
    }
  }
  ::sync();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));

  // Seconds of one transfer of tree `t` (`join`: a join, else a drop), or a
  // negative value when it failed. What it made is removed, and that
  // flushed, before the next transfer starts.
  auto once = [&](int t, bool join) {
    const fs::path dst = dir / "dst", work = dir / "work";
    const std::string r = join ? join_tree(dir / ("src" + std::to_string(t)), dst, work, threads)
                               : drop_files(paths[t], dst, work, threads);
    double s = -1, cpu = 0;
    unsigned long long files = 0;
    if (std::sscanf(r.c_str(), "%lf %llu %lf", &s, &files, &cpu) != 3 || files != count) s = -1;
    fs::remove_all(dst);
    fs::remove_all(work);
    ::sync();
    return s;
  };
  const unsigned rounds = kavri::bench::bench_rounds(6);
  std::printf("files                     %zu x %zu KiB, names of %zu bytes (A) against %zu bytes (B), %u rounds "
              "(%u runtime threads per engine)\n",
              count, kib, length, other, rounds, threads);
  std::vector<double> ratios[2];
  unsigned slower[2] = {0, 0};
  for (unsigned r = 0; r < rounds; ++r) {
    for (int join = 0; join < 2; ++join) {
      double s[2];
      const int first = r % 2 == 0 ? 0 : 1;
      s[first] = once(first, join != 0);
      s[1 - first] = once(1 - first, join != 0);
      if (s[0] < 0 || s[1] < 0) {
        std::fprintf(stderr, "round %u: a %s failed\n", r + 1, join ? "join" : "drop");
        fs::remove_all(dir);
        return false;
      }
      ratios[join].push_back(s[0] / s[1]);
      if (s[0] > s[1]) ++slower[join];
      std::printf("round %2u %s             A %7.3f s  B %7.3f s  A/B %.3f\n", r + 1, join ? "join" : "drop", s[0],
                  s[1], s[0] / s[1]);
      std::fflush(stdout);
    }
  }
  for (int join = 0; join < 2; ++join)
    std::printf("%s A/B median             %8.3f x   (A slower in %u of %u rounds)\n", join ? "join" : "drop",
                kavri::bench::median(ratios[join]), slower[join], rounds);
  fs::remove_all(dir);
  return true;
}

// A drop of one small file offered `count` times: every file after the
// first is stored under the next free numbered name.
bool same_name_case(std::size_t count, unsigned threads) {
  std::string tmpl = (fs::temp_directory_path() / "kavri-drop-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = tmpl;
  kavri::bench::write_random_bytes(dir / "src" / "same.txt", 1024, 1);
  ::sync();
  std::string d = drop_files(std::vector<std::string>(count, (dir / "src" / "same.txt").string()), dir / "dst",
                             dir / "drop", threads);
  double drop_s = 0, drop_cpu = 0;
  unsigned long long dropped = 0;
  const bool ok = std::sscanf(d.c_str(), "%lf %llu %lf", &drop_s, &dropped, &drop_cpu) == 3 && dropped == count &&
                  fs::exists(dir / "dst" / ("same (" + std::to_string(count - 1) + ").txt"));
  if (ok) {
    std::printf("files of one name         %zu x 1 KiB (%u runtime threads per engine)\n", count, threads);
    std::printf("receive_drop (loopback)   %8.3f s  %8.0f files/s  receiver CPU %.2f s\n", drop_s,
                static_cast<double>(count) / drop_s, drop_cpu);
  } else {
    std::fprintf(stderr, "the same-name case failed (drop \"%s\")\n", d.c_str());
  }
  std::fflush(stdout);
  fs::remove_all(dir);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  const unsigned threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10))
                                     : kavri::default_runtime_threads();
  bool ok = true;
  if (argc > 1) {
    std::string arg = argv[1];
    std::size_t other = 0;
    const std::size_t name_length = kavri::bench::take_name_lengths(arg, &other);
    auto x = arg.find('x');
    if (arg.ends_with("same")) ok = same_name_case(std::stoul(arg), threads);
    else if (x == std::string::npos) ok = big_file_case(std::strtoul(arg.c_str(), nullptr, 10), threads);
    else if (other != 0)
      ok = paired_names_case(std::stoul(arg.substr(0, x)), std::stoul(arg.substr(x + 1)), name_length, other, threads);
    else ok = many_files_case(std::stoul(arg.substr(0, x)), std::stoul(arg.substr(x + 1)), name_length, threads);
  } else {
    ok = big_file_case(1024, threads);
    std::printf("\n");
    ok = many_files_case(2000, 16, 0, threads) && ok;
  }
  return ok ? 0 : 1;
}
