#pragma once
// A top-level window with DPI-aware creation, a title bar that follows the
// desktop's colour scheme, and basic message handling; the base of the
// window that hosts the UI. The window is a QWindow: Qt's events are this
// window's messages and QWindow::event its window procedure.

#include <memory>

#include <QEvent>
#include <QRect>
#include <QString>

#include "runner/window_geometry.h"

class QWindow;

namespace kavri::runner {

class NativeWindow;

// Messages of our own beside Qt's events.
// The window's screen or that screen's DPI changed; `suggested` is the
// geometry (logical units) the window should take: Qt keeps a window's
// logical geometry and scales it for the new DPI.
class DpiChangedEvent : public QEvent {
 public:
  explicit DpiChangedEvent(const QRect& suggested) : QEvent(Type()), suggested_(suggested) {}
  static QEvent::Type Type();
  const QRect& suggested() const { return suggested_; }

 private:
  QRect suggested_;
};

// The desktop's colour scheme changed.
class ColorSchemeChangedEvent : public QEvent {
 public:
  ColorSchemeChangedEvent() : QEvent(Type()) {}
  static QEvent::Type Type();
};

class Win32Window {
 public:
  Win32Window();
  virtual ~Win32Window();
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;

  // Creates the top-level window, hidden, at `origin` with `size` (logical
  // units, scaled by the DPI of the monitor nearest to `origin` taken as
  // physical pixels), with `title`. A window made earlier by this object
  // goes first. False when the window or its content cannot be made.
  bool CreateMainWindow(const QString& title, const Point& origin, const Size& size);

  // Shows the window in its normal state.
  bool ShowMainWindow();

  // Destroys the window made by CreateMainWindow, if any.
  void DestroyMainWindow();

  // Whether destroying the window ends the event loop (with status 0).
  void SetQuitWhenClosed(bool quit_when_closed) { quit_when_closed_ = quit_when_closed; }

  // The top-level window, none before creation and after destruction.
  QWindow* window() const { return window_; }
  QWindow* content() const { return content_; }

  // The client area in physical pixels.
  QRect ClientArea() const;

  // Process-wide: Win32Window objects alive, and whether the runner's
  // window class is registered. Main thread only.
  static int live_window_count() { return live_window_count_; }
  static bool class_registered() { return class_registered_; }

 protected:
  // Handles a message of the top-level window; the result is what the
  // window's event handler answers. Messages not handled here get the
  // default processing (QWindow::event).
  virtual bool ProcessMessage(QWindow* window, QEvent* message);

  // Runs after the window is created; false makes the creation fail.
  virtual bool AfterWindowCreated();

  // Runs before the window is destroyed.
  virtual void BeforeWindowDestroyed();

  // Makes `content` a child window that fills the client area and has the
  // keyboard focus.
  void AttachContent(QWindow* content);

 private:
  friend class NativeWindow;
  friend bool WindowProcedure(QWindow* window, QEvent* message);

  bool quit_when_closed_ = false;
  QWindow* window_ = nullptr;
  QWindow* content_ = nullptr;
  // The object behind `window_`; kept after the window is destroyed by a
  // close until this object destroys it.
  std::unique_ptr<NativeWindow> native_;

  static int live_window_count_;
  static bool class_registered_;
};

// The registered window procedure: hands `message` to the Win32Window
// that `window` belongs to, or gives it the default processing.
bool WindowProcedure(QWindow* window, QEvent* message);

// The runner's window class, a fixed name of our own (the X11 WM_CLASS
// class part).
inline constexpr const char* kWindowClassName = "KavriRunnerWindow";

}  // namespace kavri::runner
