// The window classes in this process: the process-wide window count and
// class registration, and the content following the window's size.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QPointer>
#include <QWindow>

#include <gtest/gtest.h>

#include "runner/title_bar_theme.h"
#include "runner/win32_window.h"
#include "tests/runner/fixture.h"

namespace kavri::runner {
namespace {

using runner_test::wait_until;

// A plain window with content, as HostWindow attaches its view.
class WindowWithContent : public Win32Window {
 public:
  // Public forwarder to AttachContent, so the tests can attach a content window to a plain
  // Win32Window the way a host does.
  void Attach(QWindow* content) { AttachContent(content); }
};

// Pumps the Qt event loop on every poll of wait_until, because resizes and D-Bus signals reach
// their objects only through queued events; returns whatever wait_until returns.
bool process_events_until(const std::function<bool()>& condition) {
  return wait_until([&] {
    QCoreApplication::processEvents();
    return condition();
  });
}

// Checks that the class is registered lazily by the first CreateMainWindow rather than by
// construction, and unregistered only when the count of live Win32Window objects falls to zero.
// The two assertions at the top require that no other Win32Window is alive when the test starts.
TEST(WindowClass, RegisteredAtFirstCreationUntilTheLastWindowObjectGoes) {
  ASSERT_EQ(Win32Window::live_window_count(), 0);
  ASSERT_FALSE(Win32Window::class_registered());
  {
    Win32Window first;
    {
      Win32Window second;
      EXPECT_EQ(Win32Window::live_window_count(), 2);
      // Two objects exist but neither has created a window yet, so construction alone must not
      // register the class.
      EXPECT_FALSE(Win32Window::class_registered());
      ASSERT_TRUE(second.CreateMainWindow("second", {0, 0}, {200, 100}));
      EXPECT_TRUE(Win32Window::class_registered());
      ASSERT_NE(second.window(), nullptr);
      // A freshly created main window is expected to start hidden; showing it is left to
      // ShowMainWindow.
      EXPECT_FALSE(second.window()->isVisible());
      second.DestroyMainWindow();
      // DestroyMainWindow drops the QWindow while the object itself stays alive and counted.
      EXPECT_EQ(second.window(), nullptr);
      // Another window object is alive: the class stays.
      EXPECT_TRUE(Win32Window::class_registered());
    }
    EXPECT_EQ(Win32Window::live_window_count(), 1);
    EXPECT_TRUE(Win32Window::class_registered());
  }
  // Both objects have left scope, and the count returning to 0 is what unregisters the class.
  EXPECT_EQ(Win32Window::live_window_count(), 0);
  EXPECT_FALSE(Win32Window::class_registered());

  // A later creation registers it again.
  Win32Window again;
  ASSERT_TRUE(again.CreateMainWindow("again", {0, 0}, {200, 100}));
  EXPECT_TRUE(Win32Window::class_registered());
}

// Attached content must take the whole client area when it is attached and then follow each
// resize, both before and after the window is shown.
TEST(Win32Window, ContentFillsTheClientAreaAfterEachResize) {
  WindowWithContent host;
  ASSERT_TRUE(host.CreateMainWindow("content", {10, 10}, {320, 240}));
  // Never deleted here: the parent set by Attach is relied on to free it with the top-level
  // window.
  auto* content = new QWindow();  // owned by the top-level window once attached
  host.Attach(content);
  EXPECT_EQ(content->parent(), host.window());
  // The content sits at the client origin with the full 320x240, not at the window's 10,10 screen
  // position.
  EXPECT_EQ(content->geometry(), QRect(0, 0, 320, 240));

  host.window()->resize(500, 300);
  // Polls because the resize reaches the content through events; the streamed width and height
  // appear only in a failure message.
  EXPECT_TRUE(process_events_until([&] { return content->geometry() == QRect(0, 0, 500, 300); }))
      << "content at " << content->geometry().width() << "x" << content->geometry().height();
  host.ShowMainWindow();
  host.window()->resize(410, 290);
  EXPECT_TRUE(process_events_until([&] { return content->geometry() == QRect(0, 0, 410, 290); }));
  // ClientArea must agree with the content after the resize: 410x290 at the origin.
  EXPECT_EQ(host.ClientArea(), QRect(0, 0, 410, 290));
}

// The QPointer becomes null once the first QWindow is deleted, which is how the test sees that the
// second CreateMainWindow replaced it.
TEST(Win32Window, CreatingAgainReplacesTheEarlierWindow) {
  Win32Window window;
  ASSERT_TRUE(window.CreateMainWindow("one", {0, 0}, {100, 100}));
  QPointer<QWindow> first = window.window();
  ASSERT_TRUE(window.CreateMainWindow("two", {0, 0}, {100, 100}));
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(window.window()->title(), "two");
}

// One parameter row: name becomes the test's suffix, portal_value and read_one are handed to
// FakePortal, and apps_use_light_theme is the expected read (0, 1, or none when unreadable). The
// two PreferDark rows differ only in read_one and expect the same result.
struct SchemeCase {
  std::string name;
  std::string portal_value;
  bool read_one;
  std::optional<std::uint32_t> apps_use_light_theme;
};

class DesktopColourScheme : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(DesktopColourScheme, ReadFromTheSettingsPortal) {
  runner_test::PrivateBus bus;
  runner_test::FakePortal portal(bus, GetParam().portal_value, GetParam().read_one);
  // A distinct connection name per case, because QDBusConnection::connectToBus returns the
  // existing connection when a name is reused.
  const QString name = QString::fromStdString("scheme-" + GetParam().name);
  {
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), name);
    ASSERT_TRUE(connection.isConnected());
    EXPECT_EQ(ReadAppsUseLightTheme(connection), GetParam().apps_use_light_theme);
  }
  // The connection object is destroyed in the inner scope before the named connection is released
  // here.
  QDBusConnection::disconnectFromBus(name);
}

// The rows expect scheme 1 to give 0; schemes 0 and 2 and the unknown 7 to give 1; and a string
// value to give none. The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Schemes, DesktopColourScheme,
    ::testing::Values(SchemeCase{"PreferDarkOlderPortal", "u:1", false, 0u},
                      SchemeCase{"PreferDarkReadOne", "u:1", true, 0u},
                      SchemeCase{"NoPreference", "u:0", false, 1u},
                      SchemeCase{"PreferLight", "u:2", true, 1u},
                      SchemeCase{"UnknownSchemeNumber", "u:7", false, 1u},
                      SchemeCase{"NotANumber", "s:dark", false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// With no portal on the private bus the read gives none, and the session bus, expected to be
// absent in this environment, gives none too.
TEST(DesktopColourScheme, UnreadableWithoutAPortal) {
  runner_test::PrivateBus bus;
  {
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "no-portal");
    ASSERT_TRUE(connection.isConnected());
    EXPECT_EQ(ReadAppsUseLightTheme(connection), std::nullopt);
  }
  QDBusConnection::disconnectFromBus("no-portal");
  EXPECT_EQ(ReadAppsUseLightTheme(QDBusConnection::sessionBus()), std::nullopt);  // no bus at all
}

}  // namespace
}  // namespace kavri::runner

namespace kavri::runner {
namespace {

// The watcher must emit changed once when the fake portal's value goes from 1 to 2, after which a
// fresh read reports 1.
TEST(DesktopColourScheme, ChangesAreReported) {
  runner_test::PrivateBus bus;
  runner_test::FakePortal portal(bus, "u:1");
  {
    QDBusConnection connection = QDBusConnection::connectToBus(QString::fromStdString(bus.address()), "watch");
    ASSERT_TRUE(connection.isConnected());
    // Built before the first read, so its subscription is queued on the connection ahead of that
    // call.
    ColorSchemeWatcher watcher(connection);
    int changes = 0;
    QObject::connect(&watcher, &ColorSchemeWatcher::changed, [&] { ++changes; });
    // A call through the same connection: the bus has taken the watcher's
    // subscription, sent before it, when the answer comes.
    EXPECT_EQ(ReadAppsUseLightTheme(connection), 0u);
    portal.set("u:2");
    // The change signal arrives through the event loop, so the count is polled with processEvents
    // rather than checked at once.
    EXPECT_TRUE(process_events_until([&] { return changes == 1; }));
    EXPECT_EQ(ReadAppsUseLightTheme(connection), 1u);
  }
  QDBusConnection::disconnectFromBus("watch");
}

}  // namespace
}  // namespace kavri::runner
