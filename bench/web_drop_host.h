#pragma once
// What the browser drop server's benchmarks share: the test host started as
// a child process on the namespace's LAN address, and connections to it
// from chosen source addresses of that LAN.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace kavri::bench {

// The server's address: the namespace's own end of its LAN.
inline constexpr const char* kServer = "10.213.0.1";

// The `i`th source address of the LAN (from 10.213.0.2 on).
inline std::string lan_address(int i) { return "10.213.0." + std::to_string(2 + i); }

// Gives the namespace's LAN the address `extra` and the first `count`
// source addresses, so that connections can be made from them.
inline void add_lan_addresses(const std::string& extra, int count) {
  std::system(("ip addr replace " + extra + "/24 dev kv0").c_str());
  for (int i = 0; i < count; ++i) std::system(("ip addr replace " + lan_address(i) + "/24 dev kv0").c_str());
}

// A TCP connection to the server's port from `source`; -1 when it cannot
// be made. A non-blocking one may still be connecting.
inline int connect_from(const std::string& source, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  ::inet_pton(AF_INET, kServer, &to.sin_addr);
  to.sin_port = htons(45455);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Starts the test host `args[0]` with `args` and waits for its "READY"
// line; `out_fd` receives the read end of its standard output. Ends the
// benchmark when the host does not start.
inline pid_t start_host(std::vector<std::string> args, int& out_fd) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_fd = pipe_fds[0];
  std::string line;
  char c;
  while (::read(out_fd, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("READY", 0) == 0) return pid;
    line.clear();
  }
  std::fprintf(stderr, "the server did not start\n");
  std::exit(1);
}

}  // namespace kavri::bench
