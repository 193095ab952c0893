// kavri_app: gives the desktop app its window. Sets up the process,
// describes the UI to the UI engine, opens the main window with the UI's
// view in it and runs the event loop until the window is closed.
#include <memory>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QString>

#include "runner/host_window.h"
#include "runner/ui_project.h"
#include "runner/utils.h"

int main(int argc, char** argv) {
  using namespace kavri::runner;

  // Output goes to the parent's terminal through the inherited streams.
  // When they are closed and a debugger is attached, reopen them on the
  // terminal.
  if (!AttachToParentConsole() && IsDebuggerAttached()) OpenDebugConsole();

  // Every argument belongs to the UI, so they are read before Qt sees any:
  // Qt gets only the program name and takes its own settings from its
  // environment variables (QT_QPA_PLATFORM, DISPLAY, ...).
  std::vector<std::string> arguments = CommandLineArgumentsUtf8(argc, argv);
  int qt_argc = 1;
  char program_name[] = "kavri_app";
  char* qt_argv[] = {argc > 0 && argv[0] != nullptr ? argv[0] : program_name, nullptr};
  QGuiApplication application(qt_argc, qt_argv);
  // Closing the main window ends the event loop through the window's own
  // quit-when-closed handling, not through Qt's last-window rule.
  QGuiApplication::setQuitOnLastWindowClosed(false);

  UiProject project("data");
  project.set_entry_point_arguments(std::move(arguments));

  auto window = std::make_unique<HostWindow>(project);
  if (!window->CreateMainWindow(QStringLiteral("Kavri - Secure Photo Backup & Direct Sync"), Point{80, 60},
                                Size{1060, 720})) {
    window.reset();
    return 1;
  }
  window->SetQuitWhenClosed(true);

  QGuiApplication::exec();

  window.reset();
  return 0;
}
