// The desktop app as a user starts it: from the console menu (choice 1),
// from an installed copy, and the real app library of this build in its
// window (with a screenshot written to the build directory).
#include <unistd.h>

#include <cstring>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <gtest/gtest.h>

#include "tests/runner/fixture.h"

namespace kavri::runner_test {
namespace {

using testing::TempDir;

// The real app library when this build has one, else the test app; the
// engine start is checked either way (the test app starts one on request,
// through the same library search as the real app).
AppLibrary best_app_library() { return real_app_library() ? AppLibrary::kRealApp : AppLibrary::kTestApp; }

std::map<std::string, std::optional<std::string>> desktop_environment(const fs::path& work) {
  auto env = runner_environment(work);
  env["KAVRI_TEST_APP_ENGINE"] = "1";
  env["NO_COLOR"] = "1";
  return env;
}

// Waits for the node id the app's engine writes in its data folder below
// the working directory.
bool wait_for_engine(const fs::path& work) {
  return wait_until([&] {
    std::error_code ec;
    return fs::file_size(work / ".kavri_mobile" / "node_id.txt", ec) > 0 && !ec;
  });
}

// The run path entries (DT_RPATH or DT_RUNPATH) of an ELF file, as readelf
// reads them.
std::vector<std::string> run_path_entries(const fs::path& file) {
  const CommandResult r = capture("readelf -d \"" + file.string() + "\"");
  std::vector<std::string> entries;
  for (const char* label : {"Library rpath: [", "Library runpath: ["}) {
    const auto at = r.out.find(label);
    if (at == std::string::npos) continue;
    const auto start = at + std::strlen(label);
    std::string list = r.out.substr(start, r.out.find(']', start) - start);
    std::size_t from = 0;
    while (true) {
      const auto colon = list.find(':', from);
      entries.push_back(list.substr(from, colon == std::string::npos ? std::string::npos : colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
  }
  return entries;
}

fs::path executable_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
}

// Starts the console program's menu in `work`, answers 1 and expects the
// runner at `expected_runner` to be started and left running; then closes
// its window and expects exit status 0.
void launch_from_menu(const fs::path& kavri, const fs::path& work, const fs::path& expected_runner,
                      const std::string& detected_as) {
  ChildOptions options;
  options.cwd = work;
  options.env = desktop_environment(work);
  options.input_text = "1\n";
  Child menu(kavri, {}, options);
  ASSERT_EQ(menu.wait(60s), 0) << menu.err();
  const std::string out = menu.out();
  EXPECT_NE(out.find("Desktop GUI detected: \"" + detected_as + "\"\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  1) Launch Desktop GUI (kavri_app)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Launching Kavri Desktop GUI...\nApplication started. This console will now close.\n"),
            std::string::npos)
      << out;

  // The runner outlives the menu; this process adopted it.
  std::optional<WindowId> window;
  ASSERT_TRUE(wait_until([&] {
    const auto ids = find_windows(kTitle);
    if (!ids.empty()) window = ids.front();
    return window.has_value();
  })) << menu.err();
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable"));
  const auto pid = window_pid(*window);
  ASSERT_TRUE(pid);
  EXPECT_EQ(executable_of(*pid), fs::canonical(expected_runner));
  EXPECT_TRUE(wait_for_engine(work)) << "the app's engine did not start";

  request_close(*window);
  EXPECT_EQ(wait_for_adopted(*pid), 0);
}

TEST(MenuLaunch, ChoiceOneStartsTheBuiltRunnerBelowTheWorkingDirectory) {
  TempDir work;
  RunnerLayout layout(best_app_library(), work / "build" / "runner");
  launch_from_menu(KAVRI_CLI_BIN, work.path(), layout.runner(), "build/runner/kavri_app");
}

TEST(Install, InstalledCopyRunsAndTheMenuFindsItBesideItself) {
  TempDir prefix;
  const CommandResult install =
      capture(std::string("\"") + KAVRI_CMAKE_COMMAND + "\" --install \"" + KAVRI_BINARY_DIR + "\" --prefix \"" +
              prefix.path().string() + "\"");
  ASSERT_EQ(install.status, 0) << install.out;
  const fs::path bin = prefix / "bin";
  for (const char* name : {"kavri", "kavri_app", "libkavri_ffi.so"}) EXPECT_TRUE(fs::exists(bin / name)) << name;
  // Libraries are found beside the runner, never in the working directory (an
  // empty run path entry means the working directory to the loader).
  EXPECT_EQ(run_path_entries(bin / "kavri_app"), std::vector<std::string>{"$ORIGIN"});
  EXPECT_EQ(run_path_entries(KAVRI_RUNNER_BIN), std::vector<std::string>{"$ORIGIN"});
  if (real_app_library()) {
    EXPECT_TRUE(fs::exists(bin / "data" / "app.so"));
    for (const fs::path& app : {bin / "data" / "app.so", *real_app_library()})
      for (const std::string& entry : run_path_entries(app)) EXPECT_FALSE(entry.empty()) << app;
  } else {
    copy_into(KAVRI_TEST_APP_LIB, bin / "data" / "app.so");
  }

  TempDir work;
  launch_from_menu(bin / "kavri", work.path(), bin / "kavri_app", (bin / "kavri_app").string());
}

class RealApp : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!real_app_library()) GTEST_SKIP() << "this build has no desktop app library";
  }
  void TearDown() override { set_desktop_dpi(std::nullopt); }
};

// Grabs the window until two grabs in a row are alike (the app has settled)
// or the deadline passes.
QImage settled_image(WindowId window) {
  QImage last;
  wait_until(
      [&] {
        QImage now = QGuiApplication::primaryScreen()->grabWindow(window).toImage();
        const bool same = !now.isNull() && now == last;
        last = std::move(now);
        return same;
      },
      15s);
  return last;
}

TEST_P(RealApp, ShownAfterItsFirstFrameScaledByDpiAndEndsWhenClosed) {
  const int dpi = GetParam();
  if (dpi != 96) set_desktop_dpi(dpi);
  TempDir work;
  ChildOptions options;
  options.cwd = work.path();
  options.env = runner_environment(work.path());
  // The build's own layout, started from elsewhere.
  Child runner(fs::path(KAVRI_BINARY_DIR) / "runner" / "kavri_app", {}, options);
  const auto window = wait_for_main_window(runner.pid());
  ASSERT_TRUE(window) << runner.err();
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner.err();
  const auto info = window_info(*window);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->x, 80 * dpi / 96);
  EXPECT_EQ(info->y, 60 * dpi / 96);
  EXPECT_EQ(info->width, 1060 * dpi / 96);
  EXPECT_EQ(info->height, 720 * dpi / 96);
  EXPECT_TRUE(wait_for_engine(work.path())) << runner.err();

  const fs::path shots = fs::path(KAVRI_BINARY_DIR) / "runner_screenshots";
  fs::create_directories(shots);
  const QImage image = settled_image(*window);
  EXPECT_EQ(image.width(), info->width);
  EXPECT_TRUE(image.save(QString::fromStdString((shots / ("kavri_app_dpi" + std::to_string(dpi) + ".png")).string())));

  request_close(*window);
  EXPECT_EQ(runner.wait(), 0) << runner.err();
}

INSTANTIATE_TEST_SUITE_P(Dpi, RealApp, ::testing::Values(96, 144),
                         [](const auto& info) { return "dpi" + std::to_string(info.param); });

}  // namespace
}  // namespace kavri::runner_test
