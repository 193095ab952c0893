// The runner tests' main: like every test binary it refuses to run outside
// the private network namespace, and it needs an X server (the ctest entry
// starts one with xvfb-run). The tests look at windows through a
// QGuiApplication of their own on that server.
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const char* ns = std::getenv("KAVRI_NETNS");
  if (ns == nullptr || std::strcmp(ns, "1") != 0) {
    std::fprintf(stderr,
                 "refusing to run: tests must run inside a private network namespace "
                 "(use scripts/test.sh or scripts/netns.sh)\n");
    return 2;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "refusing to run: no X server (run under xvfb-run)\n");
    return 2;
  }
  // The runner that the console program starts outlives it; as subreaper
  // this process gets it as a child and can wait for its exit status.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  // No session bus unless a test starts a private one: the desktop's
  // colour scheme is then unreadable, and nothing is started on demand.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kavri-test-no-bus", 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Qt wants a runtime directory of the user's; one of our own for the run.
  std::string runtime_dir;
  if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
    char name[] = "/tmp/kavri-runner-test-XXXXXX";
    if (::mkdtemp(name) != nullptr) runtime_dir = name;
    ::setenv("XDG_RUNTIME_DIR", name, 1);
  }
  QGuiApplication application(argc, argv);
  QGuiApplication::setQuitOnLastWindowClosed(false);
  const int status = RUN_ALL_TESTS();
  if (!runtime_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(runtime_dir, ec);
  }
  return status;
}
