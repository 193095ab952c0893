#pragma once
// Runs the built kavri program as a user would: arguments, working
// directory, standard input from a text, standard output and error captured
// in files that the test can read while the program runs.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavri::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunOptions {
  fs::path cwd;
  std::string stdin_text;  // written to a file that becomes standard input
  // Environment changes: a value sets the variable, none removes it. By
  // default NO_COLOR=1 and KAVRI_LOG removed.
  std::map<std::string, std::optional<std::string>> env;
};

class Process {
 public:
  Process(std::vector<std::string> args, RunOptions options);
  ~Process();  // kills the program if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `needle`; false at the deadline.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds deadline = 30s) const;

  // Waits for the program to end; its exit status, 128 + signal number when
  // a signal ended it, or none at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 60s);

  void signal(int sig) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  fs::path out_file_, err_file_, in_file_;
};

struct Result {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end (failing the test at a 60 s deadline).
Result run(std::vector<std::string> args, RunOptions options);

// The line that follows the line `label` in `text`, or empty.
std::string line_after(const std::string& text, const std::string& label);

// The text between `from` (excluded) and `to` (excluded).
std::string between(const std::string& text, const std::string& from, const std::string& to);

}  // namespace kavri::e2e
