#pragma once
// Programs the runner tests start: the runner, the console program, a
// private bus and the stand-in portal. Standard output and error go to
// files the test reads while the program runs.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavri::runner_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ChildOptions {
  fs::path cwd;  // the test's working directory when empty
  // Environment changes: a value sets the variable, none removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Standard input: a pipe the test writes to (write_input), else a file
  // with this text.
  bool input_pipe = false;
  std::string input_text;
};

class Child {
 public:
  Child(const fs::path& program, const std::vector<std::string>& args, ChildOptions options = {});
  ~Child();  // kills the program if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `needle`; false at the deadline or
  // when the program ended without it.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds deadline = 30s);

  // Waits for the end: the exit status, 128 + signal number when a signal
  // ended it, none at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 30s);
  bool running();

  void write_input(const std::string& text);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  int input_fd_ = -1;
  fs::path out_file_, err_file_, in_file_;
};

// Waits for a process that is not our child but was handed to us as the
// subreaper (the runner that the console program started and left).
std::optional<int> wait_for_adopted(pid_t pid, std::chrono::milliseconds deadline = 30s);

// Polls `condition` every 20 ms until it holds; false at the deadline.
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds deadline = 30s);

std::string read_text(const fs::path& path);

}  // namespace kavri::runner_test

#include <thread>

namespace kavri::runner_test {
template <class F>
bool wait_until(F&& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}
}  // namespace kavri::runner_test
