#pragma once
// The title bar follows the desktop's colour scheme. The scheme comes from
// the freedesktop settings portal (org.freedesktop.appearance color-scheme,
// read over the session bus); a dark title bar is asked of the window
// manager with the X11 window property _GTK_THEME_VARIANT, which window
// managers and their decorations honour.

#include <cstdint>
#include <optional>

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

class QWindow;

namespace kavri::runner {

// The portal's colour schemes.
inline constexpr std::uint32_t kSchemeNoPreference = 0;
inline constexpr std::uint32_t kSchemePreferDark = 1;
inline constexpr std::uint32_t kSchemePreferLight = 2;

// The desktop's scheme as an apps-use-light-theme value: 0 when the
// desktop prefers dark, 1 for any other scheme; none when no portal
// answers or its answer is not a 32-bit unsigned number.
std::optional<std::uint32_t> ReadAppsUseLightTheme(const QDBusConnection& bus);

// Sets _GTK_THEME_VARIANT of `window` to "dark" or "light". Only on X11;
// elsewhere nothing happens and the answer is false.
bool SetTitleBarVariant(QWindow* window, bool dark);

// Reads the scheme from `bus` and sets the window's title bar to match;
// when the scheme cannot be read, nothing changes.
void ApplyTitleBarTheme(QWindow* window, const QDBusConnection& bus);
// The same over the session bus.
void ApplyTitleBarTheme(QWindow* window);

// Emits changed() whenever the portal reports a new colour scheme.
class ColorSchemeWatcher : public QObject {
  Q_OBJECT
 public:
  explicit ColorSchemeWatcher(const QDBusConnection& bus, QObject* parent = nullptr);

 signals:
  void changed();

 private slots:
  void OnSettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);
};

}  // namespace kavri::runner
