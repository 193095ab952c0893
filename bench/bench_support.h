#pragma once
// Shared by the benchmarks: test data that compresses nowhere, loopback
// sockets, pipes between a benchmark's processes, times.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kavri::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// User plus system CPU seconds of this process so far.
inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// All of `s` into the pipe `fd`; the process ends when that fails.
inline void write_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<std::size_t>(n);
  }
}

// Everything from the pipe `fd` until its writer closes it.
inline std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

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

// Writes `size` xorshift bytes seeded with `seed`.
inline void write_random_bytes(const std::filesystem::path& file, std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed * 2654435761u + 2463534242u;
  for (char& b : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
}

// The name of file `i` of `count` when names are `length` bytes long
// (unique among the `count`): the number, zero-padded, and where there is
// room the form of a camera's files around it ("IMG_20251215_000123.jpg" at
// 23 bytes). Empty when `length` cannot hold the number.
inline std::string sized_name(std::size_t i, std::size_t count, std::size_t length) {
  const std::size_t digits = std::to_string(count > 1 ? count - 1 : 0).size();
  if (length < digits) return {};
  const std::size_t stem = length >= digits + 4 ? length - 4 : length;  // before ".jpg", where it fits
  const std::string number = std::to_string(i);
  std::string out = std::string("IMG_20251215_").substr(0, stem - digits);
  out.resize(stem - number.size(), '0');
  out += number;
  if (stem != length) out += ".jpg";
  return out;
}

// A name length given after a case as ":L" (or ":L/M" for a pair of them,
// M in `other`); 0 when the case has none. The case is cut before it.
inline std::size_t take_name_lengths(std::string& arg, std::size_t* other = nullptr) {
  const std::size_t colon = arg.find(':');
  if (colon == std::string::npos) return 0;
  const std::string lengths = arg.substr(colon + 1);
  arg.resize(colon);
  const std::size_t slash = lengths.find('/');
  if (other != nullptr) *other = slash == std::string::npos ? 0 : std::stoul(lengths.substr(slash + 1));
  return std::stoul(lengths.substr(0, slash));
}

// The median of `v` (not empty).
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rounds of a paired comparison: KAVRI_BENCH_ROUNDS, else `fallback`.
inline unsigned bench_rounds(unsigned fallback) {
  const char* r = std::getenv("KAVRI_BENCH_ROUNDS");
  return r != nullptr && std::atoi(r) > 0 ? static_cast<unsigned>(std::atoi(r)) : fallback;
}

// A TCP socket listening on 127.0.0.1 at a port of the kernel's choice
// (stored in `port`), for the plain-TCP references; -1 on failure.
inline int listen_loopback(std::uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  port = ntohs(a.sin_port);
  return s;
}

// A TCP connection to 127.0.0.1:`port`; -1 on failure.
inline int connect_loopback(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// A process of its own for one side of a transfer, as on another device:
// forked at construction (while the caller has no other thread), it runs
// `work` with the text the parent passes to exchange() and hands back what
// `work` returns (empty: it failed).
class Child {
 public:
  explicit Child(const std::function<std::string(const std::string&)>& work) {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) std::exit(1);
    std::fflush(stdout);
    pid_ = ::fork();
    if (pid_ < 0) std::exit(1);
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      std::string result = work(read_all(to[0]));
      write_all(from[1], result);
      ::close(from[1]);
      std::_Exit(result.empty() ? 1 : 0);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~Child() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Sends `input`, then waits for the child's result.
  std::string exchange(const std::string& input) {
    write_all(to_, input);
    ::close(to_);
    to_ = -1;
    std::string result = read_all(from_);
    ::close(from_);
    from_ = -1;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return result;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// `rsync -a` of `src` into `dst` over TCP, from an rsync daemon started for
// it on a loopback port (its configuration in `work`). Seconds of the copy
// alone, the daemon's start not counted; negative when it failed.
inline double rsync_over_tcp(const std::filesystem::path& src, const std::filesystem::path& dst,
                             const std::filesystem::path& work) {
  std::uint16_t port;
  int probe = listen_loopback(port);  // a free port for the daemon
  if (probe < 0) return -1;
  ::close(probe);
  std::filesystem::create_directories(work);
  std::filesystem::path conf = work / "rsyncd.conf";
  std::ofstream(conf) << "use chroot = no\npid file = " << (work / "rsyncd.pid").string() << "\n[src]\n  path = "
                      << src.string() << "\n  read only = yes\n  uid = root\n  gid = root\n";
  std::fflush(stdout);
  pid_t daemon = ::fork();
  if (daemon < 0) return -1;
  if (daemon == 0) {
    std::string port_arg = "--port=" + std::to_string(port);
    std::string conf_arg = "--config=" + conf.string();
    ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", port_arg.c_str(),
             conf_arg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once it accepts a connection (within ten seconds).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool ready = false;
  while (!ready && std::chrono::steady_clock::now() < deadline) {
    int s = connect_loopback(port);
    ready = s >= 0;
    if (ready) ::close(s);
    else std::this_thread::yield();
  }
  double took = -1;
  if (ready) {
    std::string cmd = "rsync -a 'rsync://127.0.0.1:" + std::to_string(port) + "/src/' '" + dst.string() + "/'";
    auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) == 0) took = seconds_since(t0);
    else std::fprintf(stderr, "rsync over TCP failed\n");
  } else {
    std::fprintf(stderr, "the rsync daemon did not start\n");
  }
  ::kill(daemon, SIGTERM);
  ::waitpid(daemon, nullptr, 0);
  return took;
}

}  // namespace kavri::bench
