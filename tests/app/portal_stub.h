#pragma once
// A stand-in for the desktop's settings portal: the one setting the app
// reads, answered the way the portal answers Read (a variant in a variant),
// and SettingChanged on request.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <atomic>

namespace kavri::app::testing {

class PortalStub : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  void setScheme(uint scheme) { scheme_ = scheme; }

  // Not on the bus; called by the tests in the stub's thread.
  Q_INVOKABLE bool publish(const QString& address, const QString& service, const QString& path) {
    QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("portal"));
    return bus.isConnected() &&
           bus.registerObject(path, this, QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) &&
           bus.registerService(service);
  }
  Q_INVOKABLE void change(const QString& ns, const QString& key, uint value) {
    if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme")) scheme_ = value;
    emit SettingChanged(ns, key, QDBusVariant(QVariant::fromValue(value)));
  }

 public slots:
  QDBusVariant Read(const QString& ns, const QString& key) {
    uint value = ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme") ? scheme_.load() : 0u;
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant::fromValue(value))));
  }

 signals:
  void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  std::atomic<uint> scheme_{0};
};

}  // namespace kavri::app::testing
