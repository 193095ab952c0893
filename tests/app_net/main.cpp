// The main of the app network tests: a Qt application for the services'
// event loop (offscreen unless the run chose a platform, as the "Update"
// cases do under Xvfb), its settings in a directory of its own, and the
// same refusal as every test binary to run outside a private network
// namespace.
#include <QGuiApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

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
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string settings_dir = (std::filesystem::temp_directory_path() / "kavri_app_net_settings_XXXXXX").string();
  if (::mkdtemp(settings_dir.data()) == nullptr) return 2;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(settings_dir));
  QGuiApplication::setOrganizationName(QStringLiteral("kavri-tests"));
  QGuiApplication::setApplicationName(QStringLiteral("app-net"));
  QGuiApplication app(argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(settings_dir, ec);
  return status;
}
