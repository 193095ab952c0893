#include "runner/title_bar_theme.h"

#include <cstdlib>
#include <cstring>

#include <QDBusMessage>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

namespace kavri::runner {

namespace {

const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kSettingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Long enough for a portal that the bus starts on demand; a bus without a
// portal answers at once.
constexpr int kPortalTimeoutMs = 3000;

// The setting from a reply: ReadOne answers the value in a variant, the
// older Read answers it in a variant inside a variant.
std::optional<std::uint32_t> scheme_from_reply(const QDBusMessage& reply) {
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
  QVariant value = reply.arguments().front();
  for (int depth = 0; depth < 4 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
    value = value.value<QDBusVariant>().variant();
  if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
  return value.toUInt();
}

std::optional<std::uint32_t> read_scheme(const QDBusConnection& bus) {
  if (!bus.isConnected()) return std::nullopt;
  for (const char* method : {"ReadOne", "Read"}) {
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QString::fromLatin1(method));
    call << kAppearance << kColorScheme;
    const QDBusMessage reply = bus.call(call, QDBus::Block, kPortalTimeoutMs);
    if (reply.type() == QDBusMessage::ReplyMessage) return scheme_from_reply(reply);
    // A portal without ReadOne (before version 2 of the interface) says so;
    // anything else (no portal, no such setting, no answer) is final.
    if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) return std::nullopt;
  }
  return std::nullopt;
}

xcb_atom_t intern_atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply =
      xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

std::optional<std::uint32_t> ReadAppsUseLightTheme(const QDBusConnection& bus) {
  const std::optional<std::uint32_t> scheme = read_scheme(bus);
  if (!scheme) return std::nullopt;
  return *scheme == kSchemePreferDark ? 0u : 1u;
}

bool SetTitleBarVariant(QWindow* window, bool dark) {
  if (window == nullptr || window->handle() == nullptr) return false;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr) return false;
  xcb_connection_t* connection = x11->connection();
  const xcb_atom_t variant = intern_atom(connection, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = intern_atom(connection, "UTF8_STRING");
  if (variant == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return false;
  const char* value = dark ? "dark" : "light";
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), variant, utf8,
                      8, static_cast<std::uint32_t>(std::strlen(value)), value);
  xcb_flush(connection);
  return true;
}

void ApplyTitleBarTheme(QWindow* window, const QDBusConnection& bus) {
  const std::optional<std::uint32_t> light = ReadAppsUseLightTheme(bus);
  if (!light) return;
  SetTitleBarVariant(window, *light == 0);
}

void ApplyTitleBarTheme(QWindow* window) { ApplyTitleBarTheme(window, QDBusConnection::sessionBus()); }

ColorSchemeWatcher::ColorSchemeWatcher(const QDBusConnection& bus, QObject* parent) : QObject(parent) {
  if (!bus.isConnected()) return;
  // Qt 6.4 registers the variant type only when it first marshals one;
  // until then a slot that takes one cannot be connected to a bus signal.
  qRegisterMetaType<QDBusVariant>();
  // QDBusConnection offers only the string-based form for bus signals.
  QDBusConnection(bus).connect(kPortalService, kPortalPath, kSettingsInterface, QStringLiteral("SettingChanged"), this,
                               SLOT(OnSettingChanged(QString,QString,QDBusVariant)));
}

void ColorSchemeWatcher::OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant&) {
  if (name_space == kAppearance && key == kColorScheme) emit changed();
}

}  // namespace kavri::runner
