#pragma once
// The app in a window of its own, made the way its host makes it: a QML
// engine, a Qt Quick window and the library's one C entry. Tests read the
// QML tree by object names and texts, and drive HomeScreenState.

#include <chrono>
#include <functional>
#include <memory>

#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>

#include "app/app_theme.h"
#include "app/home_screen_state.h"

namespace kavri::app::testing {

using namespace std::chrono_literals;

// Processes events until `done` holds or the deadline passes; the last value
// of `done`.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s);

class AppWindow {
 public:
  // The window the desktop host opens: 1060 by 720.
  explicit AppWindow(QSize size = QSize(1060, 720));
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  bool created() const { return created_; }
  QQuickWindow& window() { return *window_; }
  QQuickItem* root() const;
  HomeScreenState* state() const;
  AppTheme* theme() const;

  // Waits until start-up has finished (the engine call returned).
  bool waitForStartup(std::chrono::milliseconds deadline = 30s);

  // The object named `name` anywhere under the root (popups included).
  QObject* find(const QString& name) const;
  QQuickItem* item(const QString& name) const;
  // The `text` of the visible item named `name`, or a null text.
  QString textOf(const QString& name) const;
  // Every visible text in the window (items with a "text" property,
  // popups included), in tree order.
  QStringList visibleTexts() const;
  bool showsText(const QString& text) const;
  // Waits until the window shows `text`.
  bool waitForText(const QString& text, std::chrono::milliseconds deadline = 20s) const;

  // Scrolls the tab that holds `item` so that the item is in view.
  void scrollIntoView(QQuickItem* item);
  // A mouse click at the centre of `item`.
  void click(QQuickItem* item);
  // Opens or closes a popup by name.
  bool openPopup(const QString& name);
  void closePopup(const QString& name);
  // The window's current frame, and `item`'s part of it.
  QImage grabFrame();
  QImage grabItem(QQuickItem* item);
  // Lets animations and layout settle.
  void settle(std::chrono::milliseconds time = 400ms);

 private:
  std::unique_ptr<QQmlEngine> engine_;
  std::unique_ptr<QQuickWindow> window_;
  bool created_ = false;
  bool started_ = false;
};

// The text zbarimg reads from `image` (line end removed); empty when nothing
// decodes.
QString decodeQr(const QImage& image);

}  // namespace kavri::app::testing
