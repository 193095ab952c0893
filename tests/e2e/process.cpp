/*
 * Starts the program in a forked child whose standard streams go to capture files, then polls
 * those files and the child's status. The constructor writes the input file and builds argv and
 * envp before fork, so the child only changes directory, redirects and execs. wait_for_output and
 * wait both reap with WNOHANG and record the result in reaped_ and status_; the destructor and
 * signal check reaped_, so a reaped pid is never killed. run is construction plus wait, and
 * line_after and between pick values out of captured output.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace kavri::e2e {

namespace {

// Called while the child may still be writing, so it returns whatever has reached the file so far.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process id keeps concurrent test binaries apart, and the counter, shared by every Process,
// keeps the objects of one binary apart.
fs::path fresh_capture_path(const std::string& kind) {
  static std::atomic<int> counter{0};
  return fs::temp_directory_path() /
         ("kavri_e2e_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "." + kind);
}

}  // namespace

Process::Process(std::vector<std::string> args, RunOptions options) {
  out_file_ = fresh_capture_path("out");
  err_file_ = fresh_capture_path("err");
  in_file_ = fresh_capture_path("in");
  {
    std::ofstream in(in_file_, std::ios::binary);
    in << options.stdin_text;
  }

  // Everything the child needs is prepared before fork.
  std::map<std::string, std::optional<std::string>> changes = {{"NO_COLOR", "1"}, {"KAVRI_LOG", std::nullopt}};
  // Entries of options.env override the defaults; a nullopt value means the variable is removed.
  for (auto& [k, v] : options.env) changes[k] = v;
  std::vector<std::string> env_strings;
  // Every inherited variable named in changes is dropped here, so a removed one never reaches the
  // child and a set one appears once.
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (changes.count(key) == 0) env_strings.push_back(entry);
  }
  for (auto& [k, v] : changes)
    if (v) env_strings.push_back(k + "=" + *v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string program = KAVRI_BIN;
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string cwd = options.cwd.empty() ? fs::current_path().string() : options.cwd.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // 126 marks a failed setup step and 127 a failed execve, so a test seeing either status can
    // tell which one went wrong.
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    int in = ::open(in_file_.c_str(), O_RDONLY);
    int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // A program started in the background by a shell would have SIGINT
    // ignored; start it with the default handling, as from a terminal.
    ::signal(SIGINT, SIG_DFL);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // pid_ stays negative, so the destructor sends no kill.
  if (pid_ < 0) ADD_FAILURE() << "fork failed: " << std::strerror(errno);
}

Process::~Process() {
  // The waitpid after SIGKILL reaps the child so no zombie remains.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  std::error_code ec;
  fs::remove(out_file_, ec);
  fs::remove(err_file_, ec);
  fs::remove(in_file_, ec);
}

std::string Process::out() const { return slurp(out_file_); }
std::string Process::err() const { return slurp(err_file_); }

bool Process::wait_for_output(const std::string& needle, std::chrono::milliseconds deadline) const {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(needle) != std::string::npos) return true;
    // Once the child has ended its output is final, so one last search decides.
    if (!reaped_) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The status is recorded even from this const method so that a later wait uses it rather
        // than calling waitpid on a pid already reaped.
        auto* self = const_cast<Process*>(this);
        self->reaped_ = true;
        self->status_ = st;
        return out().find(needle) != std::string::npos;
      }
    } else {
      return out().find(needle) != std::string::npos;
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!reaped_) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // For example, a child ended by SIGINT (2) gives 130.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

void Process::signal(int sig) const {
  if (!reaped_) ::kill(pid_, sig);
}

Result run(std::vector<std::string> args, RunOptions options) {
  Process p(std::move(args), std::move(options));
  Result r;
  auto status = p.wait();
  // On timeout the status is -1 and the Process destructor kills the child.
  EXPECT_TRUE(status) << "kavri did not end in time; output so far:\n" << p.out();
  r.status = status.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string line_after(const std::string& text, const std::string& label) {
  // The label must end its line: in "Pairing Ticket:\nabc\n" the result is "abc"; with no newline
  // after the value, the rest of the text is returned.
  auto at = text.find(label + "\n");
  if (at == std::string::npos) return {};
  auto start = at + label.size() + 1;
  return text.substr(start, text.find('\n', start) - start);
}

std::string between(const std::string& text, const std::string& from, const std::string& to) {
  auto a = text.find(from);
  if (a == std::string::npos) return {};
  a += from.size();
  // The search for `to` starts after `from`, so a `to` that appears earlier is ignored.
  auto b = text.find(to, a);
  if (b == std::string::npos) return {};
  return text.substr(a, b - a);
}

}  // namespace kavri::e2e
