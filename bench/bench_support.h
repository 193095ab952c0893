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
