// The main of the app's test binary: a GUI application (the offscreen
// platform in the test run), a fresh working directory (the engine's data
// directory and the app's relative folders land there), and the same refusal
// to run outside the private network namespace as every test binary.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <QGuiApplication>
#include <QFile>
#include <QTemporaryDir>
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
  // Qt wants a private runtime folder; the test run has none.
  QTemporaryDir runtime;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid()) {
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  }
  QGuiApplication app(argc, argv);
  QTemporaryDir work;
  if (!work.isValid() || ::chdir(work.path().toLocal8Bit().constData()) != 0) {
    std::fprintf(stderr, "cannot make a working directory\n");
    return 2;
  }
  return RUN_ALL_TESTS();
}
