#pragma once
// The UI engine as the runner sees it: a QML engine that runs the app
// library (data/app.so) and a view, a QQuickWindow that shows the UI. The
// runner uses only the operations below.

#include <functional>
#include <memory>
#include <optional>

#include <QLibrary>
#include <QMetaObject>

#include "runner/ui_project.h"

class QEvent;
class QQmlEngine;
class QQuickWindow;
class QScreen;
class QWindow;

namespace kavri::runner {

// The running engine: the QML engine and the loaded app library. The
// library stays loaded for the life of the process (code from it may still
// be referenced by Qt after the engine is gone).
class UiEngine {
 public:
  ~UiEngine();
  UiEngine(const UiEngine&) = delete;
  UiEngine& operator=(const UiEngine&) = delete;

  // `callback` runs once, on the main thread, when the view has produced
  // its next frame (the first frame swapped after this call). Setting
  // another callback replaces one that has not run yet.
  void SetNextFrameCallback(std::function<void()> callback);

  // Lets the UI pick up fonts installed or removed since start: fontconfig
  // re-reads its configuration and font folders, and the view redraws.
  void ReloadSystemFonts();

  QQmlEngine* qml_engine() const { return qml_engine_.get(); }

 private:
  friend class ViewController;
  UiEngine() = default;

  QLibrary app_library_;
  std::unique_ptr<QQmlEngine> qml_engine_;
  QQuickWindow* view_ = nullptr;  // owned by the view controller
  QMetaObject::Connection next_frame_;
};

// Owns a running engine and its view. Creation may fail: then engine() or
// view() is null and "Failed to create view controller." has been printed
// on standard error.
class ViewController {
 public:
  // An engine for `project` and a view of `width` by `height` physical
  // pixels, with the app's root item in it. The view is a hidden top-level
  // window until the host makes it a child of its own window and shows it.
  ViewController(int width, int height, const UiProject& project);
  // Shuts the view and the engine down and releases them.
  ~ViewController();
  ViewController(const ViewController&) = delete;
  ViewController& operator=(const ViewController&) = delete;

  UiEngine* engine() const { return engine_.get(); }
  // The view's native window: the window that shows the UI.
  QQuickWindow* view() const { return view_.get(); }

  // Schedules a frame even when nothing has changed.
  void ForceRedraw();

  // Offers a message of the host's top-level window to the engine: the
  // message's result when the engine handled it, none when it did not. The
  // engine takes keyboard input that reaches the top-level window, so that
  // typing reaches the UI whichever of the two windows has the focus.
  std::optional<bool> HandleTopLevelWindowMessage(QWindow* window, QEvent* message);

 private:
  std::unique_ptr<UiEngine> engine_;
  std::unique_ptr<QQuickWindow> view_;
};

// The DPI of `screen` (96 = 100 %): Qt's device pixel ratio times 96.
int MonitorDpi(const QScreen* screen);

// Lets the engine's console output follow new standard streams. Qt writes
// its messages to the process's own descriptor 2, so there is nothing to
// do here.
void ResyncOutputStreams();

}  // namespace kavri::runner
