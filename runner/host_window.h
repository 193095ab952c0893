#pragma once
// The main window: a Win32Window that hosts the UI engine's view.

#include <memory>

#include "runner/ui_engine.h"
#include "runner/ui_project.h"
#include "runner/win32_window.h"

namespace kavri::runner {

class HostWindow : public Win32Window {
 public:
  explicit HostWindow(const UiProject& project);
  ~HostWindow() override;

  ViewController* view_controller() const { return view_controller_.get(); }

 protected:
  bool ProcessMessage(QWindow* window, QEvent* message) override;
  bool AfterWindowCreated() override;
  void BeforeWindowDestroyed() override;

 private:
  UiProject ui_project_;
  std::unique_ptr<ViewController> view_controller_;
};

}  // namespace kavri::runner
