#pragma once
// The desktop's colour-scheme preference, read from the freedesktop settings
// portal (org.freedesktop.portal.Settings, namespace
// org.freedesktop.appearance, key color-scheme: 1 prefers dark) on the
// session bus, and followed live through its SettingChanged signal. Without
// a session bus, or when the portal does not answer, the scheme is light.

#include <QDBusVariant>
#include <QObject>
#include <QString>

namespace kavri::app {

class ColorSchemePortal : public QObject {
  Q_OBJECT

 public:
  explicit ColorSchemePortal(QObject* parent = nullptr);

  bool prefersDark() const { return prefersDark_; }
  // The portal's color-scheme value as a preference for dark (1 only).
  static bool isDarkValue(const QVariant& value);

 signals:
  void prefersDarkChanged(bool dark);

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void apply(bool dark);
  bool prefersDark_ = false;
};

}  // namespace kavri::app
