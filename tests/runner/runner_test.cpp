// kavri_app run as a user runs it, under the test's X server: when its
// window appears, where and how large, what the app is given, how it fails
// and ends, and its title bar's colour scheme.
#include <gtest/gtest.h>

#include "tests/runner/fixture.h"

namespace kavri::runner_test {
namespace {

using testing::TempDir;

class Runner : public ::testing::Test {
 protected:
  void TearDown() override { set_desktop_dpi(std::nullopt); }

  std::unique_ptr<Child> start(const RunnerLayout& layout, const std::vector<std::string>& args = {},
                               const std::map<std::string, std::optional<std::string>>& env = {}) {
    ChildOptions options;
    options.cwd = work_.path();
    options.env = runner_environment(work_.path());
    for (auto& [k, v] : env) options.env[k] = v;
    return std::make_unique<Child>(layout.runner(), args, options);
  }

  AppLog log() const { return read_app_log(work_ / "app.log"); }

  bool wait_for_log(const std::string& line) {
    return wait_until([&] { return log().has(line); });
  }

  // Closes the window as a window manager would and expects exit status 0.
  void close_and_expect_exit_0(Child& runner, WindowId window) {
    request_close(window);
    EXPECT_EQ(runner.wait(), 0) << runner.err();
  }

  TempDir work_;  // the working directory, not the runner's folder
};

TEST_F(Runner, HiddenUntilTheFirstFrameThenShownWhereAndHowAsked) {
  RunnerLayout layout(AppLibrary::kTestApp);
  // A library in the working directory's data folder must not be the one
  // loaded: paths are resolved against the runner's folder.
  copy_into(KAVRI_NO_ENTRY_LIB, work_ / "data" / "app.so");
  auto runner = start(layout, {}, {{"KAVRI_TEST_APP_GATE", (work_ / "gate").string()}});

  ASSERT_TRUE(wait_for_log("frame-held")) << runner->err();
  const auto window = wait_for_main_window(runner->pid());
  ASSERT_TRUE(window) << runner->err();
  auto info = window_info(*window);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->map_state, "IsUnMapped");
  EXPECT_EQ(window_title(*window), kTitle);
  EXPECT_EQ(text_property(*window, "WM_CLASS"), "kavri_app, Kavri");
  EXPECT_EQ(first_icon_size(*window), std::make_pair(256u, 256u));
  // No session bus: the colour scheme is unreadable and nothing is set.
  EXPECT_EQ(text_property(*window, "_GTK_THEME_VARIANT"), std::nullopt);

  testing::write_file(work_ / "gate", "");
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner->err();
  info = window_info(*window);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->x, 80);
  EXPECT_EQ(info->y, 60);
  EXPECT_EQ(info->width, 1060);
  EXPECT_EQ(info->height, 720);
  // The view had the window's size from the start; no arguments given.
  EXPECT_EQ(log().starting("size "), "1060 720 1.000000");
  EXPECT_TRUE(log().args.empty());

  close_and_expect_exit_0(*runner, *window);
}

struct DpiCase {
  int dpi;
  WindowInfo expected;
  std::string view;  // the view's logical size and device pixel ratio
};

class RunnerAtDpi : public Runner, public ::testing::WithParamInterface<DpiCase> {};

TEST_P(RunnerAtDpi, GeometryScaledOnceByTheDesktopDpi) {
  set_desktop_dpi(GetParam().dpi);
  RunnerLayout layout(AppLibrary::kTestApp);
  auto runner = start(layout);
  const auto window = wait_for_main_window(runner->pid());
  ASSERT_TRUE(window) << runner->err();
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner->err();
  const auto info = window_info(*window);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->x, GetParam().expected.x);
  EXPECT_EQ(info->y, GetParam().expected.y);
  EXPECT_EQ(info->width, GetParam().expected.width);
  EXPECT_EQ(info->height, GetParam().expected.height);
  EXPECT_EQ(log().starting("size "), GetParam().view);
  close_and_expect_exit_0(*runner, *window);
}

INSTANTIATE_TEST_SUITE_P(Dpi, RunnerAtDpi,
                         ::testing::Values(DpiCase{144, {120, 90, 1590, 1080, ""}, "1060 720 1.500000"},
                                           DpiCase{120, {100, 75, 1325, 900, ""}, "1060 720 1.250000"}),
                         [](const auto& info) { return "dpi" + std::to_string(info.param.dpi); });

TEST_F(Runner, ForcedRedrawShowsAWindowWhoseFirstFrameCameBeforeTheCallback) {
  RunnerLayout layout(AppLibrary::kTestApp);
  auto runner = start(layout, {}, {{"KAVRI_TEST_APP_MODE", "early-frame"}});
  const auto window = wait_for_main_window(runner->pid());
  ASSERT_TRUE(window) << runner->err();
  ASSERT_TRUE(wait_for_log("early-frame")) << runner->err();
  EXPECT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner->err();
  close_and_expect_exit_0(*runner, *window);
}

TEST_F(Runner, ArgumentsReachTheAppInOrderWithoutTheProgramName) {
  RunnerLayout layout(AppLibrary::kTestApp);
  // Options that Qt would take for itself belong to the app as well.
  const std::vector<std::string> args = {"first", "zw\xc3\xb6lf \xf0\x9f\x93\xb7", "", "\xff\xfe", "--flag=1",
                                         "-platform", "offscreen"};
  auto runner = start(layout, args);
  const auto window = wait_for_main_window(runner->pid());
  ASSERT_TRUE(window) << runner->err();
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner->err();
  EXPECT_EQ(log().args, (std::vector<std::string>{"first", "zw\xc3\xb6lf \xf0\x9f\x93\xb7", "", "", "--flag=1",
                                                  "-platform", "offscreen"}));
  close_and_expect_exit_0(*runner, *window);
}

struct FailureCase {
  std::string name;
  AppLibrary library;
  std::string mode;
};

class RunnerWithoutView : public Runner, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RunnerWithoutView, SaysSoAndExitsWithStatus1) {
  RunnerLayout layout(GetParam().library);
  auto runner = start(layout, {}, {{"KAVRI_TEST_APP_MODE", GetParam().mode}});
  EXPECT_EQ(runner->wait(), 1);
  const std::string err = runner->err();
  EXPECT_NE(err.find("Failed to create view controller.\n"), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Failures, RunnerWithoutView,
                         ::testing::Values(FailureCase{"NoAppLibrary", AppLibrary::kNone, ""},
                                           FailureCase{"NoEntry", AppLibrary::kNoEntry, ""},
                                           FailureCase{"RootNotCreated", AppLibrary::kTestApp, "fail"}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Runner, TitleBarFollowsTheDesktopColourScheme) {
  PrivateBus bus;
  FakePortal portal(bus, "u:1");  // prefer dark
  RunnerLayout layout(AppLibrary::kTestApp);
  auto runner = start(layout, {},
                      {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"KAVRI_TEST_APP_GATE", (work_ / "gate").string()}});
  ASSERT_TRUE(wait_for_log("frame-held")) << runner->err();
  const auto window = wait_for_main_window(runner->pid());
  ASSERT_TRUE(window) << runner->err();
  // Dark from creation, before the window is shown.
  EXPECT_EQ(text_property(*window, "_GTK_THEME_VARIANT"), "dark");
  testing::write_file(work_ / "gate", "");
  ASSERT_TRUE(wait_for_map_state(*window, "IsViewable")) << runner->err();

  portal.set("u:2");  // prefer light
  EXPECT_TRUE(wait_until([&] { return text_property(*window, "_GTK_THEME_VARIANT") == "light"; }))
      << runner->err();
  portal.set("u:1");
  EXPECT_TRUE(wait_until([&] { return text_property(*window, "_GTK_THEME_VARIANT") == "dark"; }))
      << runner->err();
  close_and_expect_exit_0(*runner, *window);
}

}  // namespace
}  // namespace kavri::runner_test
