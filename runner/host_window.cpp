#include "runner/host_window.h"

#include <QQuickWindow>

namespace kavri::runner {

HostWindow::HostWindow(const UiProject& project) : ui_project_(project) {}

// The view controller goes with this object's members, before the base
// class destroys the window that holds the view.
HostWindow::~HostWindow() = default;

bool HostWindow::AfterWindowCreated() {
  if (!Win32Window::AfterWindowCreated()) return false;

  // The view gets the client area's size at once, so that its first
  // surface is already the window's size.
  const QRect frame = ClientArea();
  view_controller_ = std::make_unique<ViewController>(frame.width(), frame.height(), ui_project_);
  if (!view_controller_->engine() || !view_controller_->view()) return false;

  AttachContent(view_controller_->view());

  // The window appears when the UI has drawn its first frame.
  view_controller_->engine()->SetNextFrameCallback([this] { ShowMainWindow(); });

  // A frame finished before the callback was set would never be reported:
  // make sure another one comes.
  view_controller_->ForceRedraw();
  return true;
}

void HostWindow::BeforeWindowDestroyed() { view_controller_.reset(); }

bool HostWindow::ProcessMessage(QWindow* window, QEvent* message) {
  if (view_controller_) {
    if (std::optional<bool> result = view_controller_->HandleTopLevelWindowMessage(window, message)) return *result;
  }
  switch (message->type()) {
    case QEvent::ApplicationFontChange:
    case QEvent::FontChange:
      if (view_controller_ && view_controller_->engine()) view_controller_->engine()->ReloadSystemFonts();
      break;
    default:
      break;
  }
  return Win32Window::ProcessMessage(window, message);
}

}  // namespace kavri::runner
