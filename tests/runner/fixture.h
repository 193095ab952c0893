#pragma once
// Shared pieces of the runner tests: copies of the runner with a chosen
// app library, the runner's log of what the test app saw, a private
// session bus with a stand-in settings portal.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/runner/child.h"
#include "tests/runner/x11_tools.h"
#include "tests/support/temp_dir.h"

namespace kavri::runner_test {

inline const std::string kTitle = "Kavri - Secure Photo Backup & Direct Sync";

enum class AppLibrary {
  kNone,     // no data/app.so
  kTestApp,  // the test app of tests/runner/test_app
  kNoEntry,  // a library without the entry
  kRealApp,  // the desktop app of this build
};

// Where the build put the desktop app, when it built one.
std::optional<fs::path> real_app_library();

// The runner beside libkavri_ffi.so with `library` as data/app.so, in
// `dir` (a fresh temporary folder when empty).
class RunnerLayout {
 public:
  explicit RunnerLayout(AppLibrary library, const fs::path& dir = {});
  const fs::path& dir() const { return dir_; }
  fs::path runner() const { return dir_ / "kavri_app"; }

 private:
  std::unique_ptr<testing::TempDir> temp_;
  fs::path dir_;
};

// Copies the file with its permissions, creating parent folders.
void copy_into(const fs::path& from, const fs::path& to);

// The test app's log: events and the arguments it was given (decoded).
struct AppLog {
  std::vector<std::string> lines;
  std::vector<std::string> args;
  bool has(const std::string& line) const;
  std::optional<std::string> starting(const std::string& prefix) const;
};
AppLog read_app_log(const fs::path& path);

// The environment the runner starts in: the test's X server, no session
// bus, Qt choosing its platform and graphics as for a user.
std::map<std::string, std::optional<std::string>> runner_environment(const fs::path& work);

// The runner's main window of `pid`, once it exists.
std::optional<WindowId> wait_for_main_window(pid_t pid, std::chrono::milliseconds deadline = 30s);
// Waits until xwininfo reports the map state.
bool wait_for_map_state(WindowId id, const std::string& state, std::chrono::milliseconds deadline = 30s);

// dbus-daemon on a private session bus, no services started on demand.
class PrivateBus {
 public:
  PrivateBus();
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// The stand-in settings portal on `bus`, answering `value` ("u:1", ...).
class FakePortal {
 public:
  FakePortal(const PrivateBus& bus, const std::string& value, bool read_one = false);
  ~FakePortal();
  // Sets a new value and signals the change.
  void set(const std::string& value);

 private:
  std::unique_ptr<Child> process_;
};

}  // namespace kavri::runner_test
