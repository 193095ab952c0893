#include "tests/runner/fixture.h"

#include <sstream>

namespace kavri::runner_test {

std::optional<fs::path> real_app_library() {
  // Only the build folder is checked. An empty result lets a test see that this build made no
  // desktop app.
  const fs::path built = fs::path(KAVRI_BINARY_DIR) / "runner" / "data" / "app.so";
  if (fs::exists(built)) return built;
  return std::nullopt;
}

void copy_into(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

RunnerLayout::RunnerLayout(AppLibrary library, const fs::path& dir) {
  if (dir.empty()) {
    // The layout owns the temporary folder, so the copies vanish when the layout is destroyed.
    temp_ = std::make_unique<testing::TempDir>();
    dir_ = temp_->path();
  } else {
    dir_ = dir;
  }
  // The runner and libkavri_ffi.so go side by side, so that a library opened by name can be found
  // beside the runner.
  copy_into(KAVRI_RUNNER_BIN, dir_ / "kavri_app");
  copy_into(KAVRI_FFI_LIB, dir_ / "libkavri_ffi.so");
  switch (library) {
    case AppLibrary::kNone:
      break;
    case AppLibrary::kTestApp:
      copy_into(KAVRI_TEST_APP_LIB, dir_ / "data" / "app.so");
      break;
    case AppLibrary::kNoEntry:
      copy_into(KAVRI_NO_ENTRY_LIB, dir_ / "data" / "app.so");
      break;
    case AppLibrary::kRealApp: {
      const auto real = real_app_library();
      if (!real) {
        // This failure does not stop the test: the layout is still made, but without data/app.so.
        ADD_FAILURE() << "this build has no desktop app library";
        break;
      }
      copy_into(*real, dir_ / "data" / "app.so");
      break;
    }
  }
}

bool AppLog::has(const std::string& line) const {
  for (const auto& l : lines)
    if (l == line) return true;
  return false;
}

std::optional<std::string> AppLog::starting(const std::string& prefix) const {
  for (const auto& l : lines)
    if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
  return std::nullopt;
}

AppLog read_app_log(const fs::path& path) {
  AppLog log;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    log.lines.push_back(line);
    if (line.rfind("arg ", 0) == 0) {
      std::string bytes;
      // Hex follows "arg " at two digits per byte: "arg 6162" gives "ab", and a bare "arg " gives
      // an empty argument that keeps its place. An odd trailing digit is skipped.
      for (std::size_t i = 4; i + 1 < line.size(); i += 2)
        bytes += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
      log.args.push_back(bytes);
    }
  }
  return log;
}

std::map<std::string, std::optional<std::string>> runner_environment(const fs::path& work) {
  // XDG_RUNTIME_DIR and the log both point into the work folder, which is where the tests read
  // app.log.
  return {
      {"QT_QPA_PLATFORM", std::nullopt},
      {"QT_QUICK_BACKEND", std::nullopt},
      {"QSG_RHI_BACKEND", std::nullopt},
      {"LD_LIBRARY_PATH", std::nullopt},
      {"XDG_RUNTIME_DIR", work.string()},
      {"KAVRI_TEST_APP_LOG", (work / "app.log").string()},
  };
}

std::optional<WindowId> wait_for_main_window(pid_t pid, std::chrono::milliseconds deadline) {
  std::optional<WindowId> found;
  wait_until(
      [&] {
        // The first window of the pid with the main title is taken. The wait's own result is
        // ignored because found already records success.
        const auto ids = find_windows(pid, kTitle);
        if (!ids.empty()) found = ids.front();
        return found.has_value();
      },
      deadline);
  return found;
}

bool wait_for_map_state(WindowId id, const std::string& state, std::chrono::milliseconds deadline) {
  return wait_until(
      [&] {
        const auto info = window_info(id);
        return info && info->map_state == state;
      },
      deadline);
}

PrivateBus::PrivateBus() {
  daemon_ = std::make_unique<Child>(
      "/usr/bin/dbus-daemon",
      std::vector<std::string>{"--nofork", "--print-address=1",
                               "--config-file=" + std::string(KAVRI_SOURCE_DIR) + "/tests/runner/session-bus.conf"});
  EXPECT_TRUE(daemon_->wait_for_output("\n", 10s)) << "dbus-daemon did not start: " << daemon_->err();
  address_ = daemon_->out();
  while (!address_.empty() && address_.back() == '\n') address_.pop_back();
}

FakePortal::FakePortal(const PrivateBus& bus, const std::string& value, bool read_one) {
  std::vector<std::string> args;
  if (read_one) args.push_back("--read-one");
  args.push_back(value);
  ChildOptions options;
  options.input_pipe = true;
  // The portal must use the private bus instead of the unusable address main sets, and it starts
  // without the xcb platform that main forces.
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"QT_QPA_PLATFORM", std::nullopt}};
  process_ = std::make_unique<Child>(KAVRI_FAKE_PORTAL_BIN, args, options);
  // fake_portal prints ready only once it owns the portal's name, so clients started afterwards
  // can find it.
  EXPECT_TRUE(process_->wait_for_output("ready\n", 10s)) << "the stand-in portal did not start: " << process_->err();
}

FakePortal::~FakePortal() {
  // End of input ends it; its name is free once it has gone.
  process_.reset();
}

// The portal acts only on complete lines, so the newline makes it apply the value at once.
void FakePortal::set(const std::string& value) { process_->write_input(value + "\n"); }

}  // namespace kavri::runner_test
