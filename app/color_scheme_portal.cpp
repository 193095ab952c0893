#include "app/color_scheme_portal.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>

namespace kavri::app {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
// A portal that is there answers at once; one that is not must not hold up
// the window's first frame for long.
constexpr int kReadTimeoutMs = 1000;

// The value inside any number of variant wrappings (Read answers a variant
// holding the variant of the setting).
QVariant unwrap(QVariant value) {
  while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
  return value;
}

}  // namespace

bool ColorSchemePortal::isDarkValue(const QVariant& value) {
  QVariant v = unwrap(value);
  bool ok = false;
  uint scheme = v.toUInt(&ok);
  return ok && scheme == 1;
}

ColorSchemePortal::ColorSchemePortal(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
              SLOT(onSettingChanged(QString, QString, QDBusVariant)));
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
  call << kNamespace << kKey;
  QDBusMessage reply = bus.call(call, QDBus::Block, kReadTimeoutMs);
  if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
    prefersDark_ = isDarkValue(reply.arguments().constFirst());
}

void ColorSchemePortal::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != kNamespace || key != kKey) return;
  apply(isDarkValue(value.variant()));
}

void ColorSchemePortal::apply(bool dark) {
  if (prefersDark_ == dark) return;
  prefersDark_ = dark;
  emit prefersDarkChanged(dark);
}

}  // namespace kavri::app
