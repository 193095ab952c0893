// The theme follows the desktop's colour scheme through the freedesktop
// settings portal: a private session bus (dbus-daemon) with a stand-in
// portal on it, answering Read and sending SettingChanged.
#include <QDBusConnection>
#include <QDBusVariant>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include "app/color_scheme_portal.h"
#include "tests/app/app_harness.h"
#include "tests/app/portal_stub.h"

namespace kavri::app::testing {
namespace {

// Well-known name and object path that publishPortal asks the stub to register on the private bus.
const char* const kPortalService = "org.freedesktop.portal.Desktop";
const char* const kPortalPath = "/org/freedesktop/portal/desktop";

// Everything here is static and made once per suite: one dbus-daemon, one stub and one thread
// serve every test. Once a test publishes the stub, it stays registered. So
// ABusWithoutThePortalMeansLight only sees an empty bus because it runs before
// ThemeStartsDarkAndFollowsTheDesktop.
class Portal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new QTemporaryDir();
    const QString socket = dir_->filePath(QStringLiteral("bus"));
    QFile config(dir_->filePath(QStringLiteral("bus.conf")));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    // The session-type config listens on a unix socket inside the temporary folder and uses
    // EXTERNAL auth. Its default policy allows any send, own and receive, so the stub may own the
    // portal name without a policy file of its own.
    config.write(QStringLiteral(
                     "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:path=%1</listen><auth>EXTERNAL</auth>\n"
                     "<policy context=\"default\"><allow send_destination=\"*\"/><allow own=\"*\"/>"
                     "<allow receive_sender=\"*\"/></policy></busconfig>\n")
                     .arg(socket)
                     .toUtf8());
    config.close();
    daemon_ = new QProcess();
    daemon_->start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--nofork"), QStringLiteral("--print-address"),
                    QStringLiteral("--config-file=") + config.fileName()});
    ASSERT_TRUE(daemon_->waitForStarted(10000)) << "dbus-daemon did not start";
    // With --print-address the daemon writes its address as the first line of stdout. The test
    // waits until a whole line can be read, for up to 10 s, and only then takes that line as the
    // bus address.
    ASSERT_TRUE(waitFor([] { return daemon_->canReadLine(); }, 10s));
    address_ = new QString(QString::fromUtf8(daemon_->readLine()).trimmed());
    // The app's connection is the process's session bus.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address_->toUtf8());
    // The portal answers on a connection and a thread of its own, as another
    // process would.
    portalThread_ = new QThread();
    // The thread's event loop must be running before the stub moves to it. Queued and blocking
    // calls to portal_ are then handled there. The stub is made without a parent, because
    // moveToThread refuses objects that have one.
    portalThread_->start();
    portal_ = new PortalStub();
    portal_->moveToThread(portalThread_);
  }
  static void TearDownTestSuite() {
    // deleteLater is queued before quit, so the stub is destroyed from its own thread rather than
    // from the test thread.
    QMetaObject::invokeMethod(portal_, "deleteLater");
    portalThread_->quit();
    portalThread_->wait();
    delete portalThread_;
    // The process is killed and then reaped before the QProcess object is deleted.
    daemon_->kill();
    daemon_->waitForFinished();
    delete daemon_;
    delete address_;
    delete dir_;
  }

  // scheme_ is atomic, so setting it from the test thread is fine while Read may run on the stub's
  // thread. BlockingQueuedConnection runs publish on the stub's thread and waits for its bool. As
  // a result, the stub's bus connection and its exported object belong to that thread.
  static bool publishPortal(uint scheme) {
    portal_->setScheme(scheme);
    bool ok = false;
    QMetaObject::invokeMethod(portal_, "publish", Qt::BlockingQueuedConnection, Q_RETURN_ARG(bool, ok),
                              Q_ARG(QString, *address_), Q_ARG(QString, QString::fromLatin1(kPortalService)),
                              Q_ARG(QString, QString::fromLatin1(kPortalPath)));
    return ok;
  }

  static QTemporaryDir* dir_;
  static QProcess* daemon_;
  static QString* address_;
  static QThread* portalThread_;
  static PortalStub* portal_;
};

QTemporaryDir* Portal::dir_ = nullptr;
QProcess* Portal::daemon_ = nullptr;
QString* Portal::address_ = nullptr;
QThread* Portal::portalThread_ = nullptr;
PortalStub* Portal::portal_ = nullptr;

// Only the number 1 counts as dark, whether bare or wrapped once in a QDBusVariant the way Read
// wraps it. A 0, a 2, a string or an empty variant all read as light.
TEST_F(Portal, ValuesOtherThanOneAreNotDark) {
  EXPECT_TRUE(ColorSchemePortal::isDarkValue(QVariant::fromValue(1u)));
  EXPECT_TRUE(ColorSchemePortal::isDarkValue(QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)))));
  EXPECT_FALSE(ColorSchemePortal::isDarkValue(QVariant::fromValue(0u)));
  EXPECT_FALSE(ColorSchemePortal::isDarkValue(QVariant::fromValue(2u)));
  EXPECT_FALSE(ColorSchemePortal::isDarkValue(QVariant(QStringLiteral("dark"))));
  EXPECT_FALSE(ColorSchemePortal::isDarkValue(QVariant()));
}

TEST_F(Portal, ABusWithoutThePortalMeansLight) {
  ColorSchemePortal scheme;
  EXPECT_FALSE(scheme.prefersDark());
}

TEST_F(Portal, ThemeStartsDarkAndFollowsTheDesktop) {
  ASSERT_TRUE(publishPortal(1));
  AppWindow app;
  ASSERT_TRUE(app.created());
  AppTheme* theme = app.theme();
  ASSERT_NE(theme, nullptr);
  EXPECT_TRUE(theme->dark());
  EXPECT_TRUE(waitFor([&] { return app.item("appBar")->property("color").value<QColor>() == QColor("#202124"); }));

  // portal_ lives on another thread, so this call is queued and returns at once. change then emits
  // SettingChanged on the bus, and the wait below covers the delivery.
  QMetaObject::invokeMethod(portal_, "change", Q_ARG(QString, "org.freedesktop.appearance"),
                            Q_ARG(QString, "color-scheme"), Q_ARG(uint, 0));
  ASSERT_TRUE(waitFor([&] { return !theme->dark(); }));
  EXPECT_TRUE(waitFor([&] { return app.item("appBar")->property("color").value<QColor>() == QColor("#FFFFFF"); }));

  // Other settings change nothing.
  QMetaObject::invokeMethod(portal_, "change", Q_ARG(QString, "org.freedesktop.appearance"),
                            Q_ARG(QString, "accent-color"), Q_ARG(uint, 1));
  // The namespace differs, so change leaves scheme_ untouched, though the signal is still sent.
  QMetaObject::invokeMethod(portal_, "change", Q_ARG(QString, "org.gnome.desktop.interface"),
                            Q_ARG(QString, "color-scheme"), Q_ARG(uint, 1));
  QMetaObject::invokeMethod(portal_, "change", Q_ARG(QString, "org.freedesktop.appearance"),
                            Q_ARG(QString, "color-scheme"), Q_ARG(uint, 1));
  ASSERT_TRUE(waitFor([&] { return theme->dark(); }));
  // Two is neither 0 nor 1. Like 0, it must read as light.
  QMetaObject::invokeMethod(portal_, "change", Q_ARG(QString, "org.freedesktop.appearance"),
                            Q_ARG(QString, "color-scheme"), Q_ARG(uint, 2));
  EXPECT_TRUE(waitFor([&] { return !theme->dark(); }));
}

}  // namespace
}  // namespace kavri::app::testing
