/*
 * Starts a program with posix_spawn and sends its standard output and error to temporary files of
 * its own. Standard input is a pipe or a file holding fixed text, and the environment is a
 * filtered copy of this process's. A Child owns the pid, the status once reaped, the pipe's write
 * end and the files. running() reaps without blocking, and wait and wait_for_output poll it
 * through wait_until. The destructor kills and reaps a program that still runs, then deletes the
 * files.
 */
#include "tests/runner/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace kavri::runner_test {

namespace {

fs::path capture_path(const std::string& kind) {
  // The pid and a process-wide counter keep names distinct across Child objects and across test
  // processes running in parallel.
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         ("kavri_runner_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "." + kind);
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by SIGKILL (9) gives 137; a status that is neither an exit nor a signal gives
  // -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Child::Child(const fs::path& program, const std::vector<std::string>& args, ChildOptions options) {
  out_file_ = capture_path("out");
  err_file_ = capture_path("err");

  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries named in `options.env` are dropped, and only those with a value are added
    // back, so an unset value removes the variable.
    if (options.env.count(entry.substr(0, entry.find('='))) == 0) env_strings.push_back(entry);
  }
  for (auto& [k, v] : options.env)
    if (v) env_strings.push_back(k + "=" + *v);
  std::vector<char*> envp;
  // These pointers point into `env_strings`, which must outlive the spawn call.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (options.input_pipe) {
    // Close-on-exec keeps both original pipe ends out of the started program; only the copy made
    // on standard input by dup2 stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe: " << std::strerror(errno);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
  } else {
    in_file_ = capture_path("in");
    std::ofstream(in_file_, std::ios::binary) << options.input_text;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, in_file_.c_str(), O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string cwd = options.cwd.empty() ? fs::current_path().string() : options.cwd.string();
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Default signal handling in the child, as from a terminal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes the read end, so the program sees end of input once `input_fd_` is closed.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  input_fd_ = pipe_fds[1];
  if (rc != 0) {
    // A pid of -1 makes running, wait and the destructor treat the program as never started.
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(rc);
  }
}

Child::~Child() {
  if (input_fd_ >= 0) ::close(input_fd_);
  // A blocking waitpid after SIGKILL makes sure no zombie is left behind.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  fs::remove(out_file_, ec);
  fs::remove(err_file_, ec);
  if (!in_file_.empty()) fs::remove(in_file_, ec);
}

std::string Child::out() const { return read_text(out_file_); }
std::string Child::err() const { return read_text(err_file_); }

bool Child::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  // Once the program has ended, its status is kept for wait, because a second waitpid could not
  // return it.
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

bool Child::wait_for_output(const std::string& needle, std::chrono::milliseconds deadline) {
  bool found = false;
  wait_until(
      [&] {
        found = out().find(needle) != std::string::npos;
        return found || !running();
      },
      deadline);
  // Checks once more after the wait, because output written just before the program ended may
  // appear only after the last poll saw it stop.
  return found || out().find(needle) != std::string::npos;
}

std::optional<int> Child::wait(std::chrono::milliseconds deadline) {
  if (pid_ <= 0) return std::nullopt;
  if (!wait_until([&] { return !running(); }, deadline)) return std::nullopt;
  return decode_status(status_);
}

void Child::write_input(const std::string& text) {
  ASSERT_GE(input_fd_, 0) << "the program was started without an input pipe";
  // A short write fails the test.
  ASSERT_EQ(::write(input_fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

std::optional<int> wait_for_adopted(pid_t pid, std::chrono::milliseconds deadline) {
  int status = 0;
  // Polls without blocking; waitpid succeeds only for a child of this process, including one
  // reparented to it.
  bool reaped = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
  if (!reaped) return std::nullopt;
  return decode_status(status);
}

}  // namespace kavri::runner_test
