#pragma once
// The interactive menu that kavri runs when no subcommand is given, and the
// desktop app launch.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"

namespace kavri::cli {

// Printed when the desktop app is not found.
inline constexpr std::string_view kDownloadPageUrl = "https://kavri.app/download";

// The menu's view of the console.
class Console {
 public:
  virtual ~Console() = default;
  virtual void out(std::string_view text) = 0;  // standard output, flushed
  virtual void err(std::string_view text) = 0;  // standard error
  // One line without its line end; none at end of input or on a read error.
  virtual std::optional<std::string> read_line() = 0;
};

// Standard input and output.
class StdConsole : public Console {
 public:
  void out(std::string_view text) override;
  void err(std::string_view text) override;
  std::optional<std::string> read_line() override;
};

// Prints `prompt`, reads one line and returns it trimmed; "0" at end of
// input or on a read error.
std::string read_console_line(Console& console, std::string_view prompt);

// Prints "\nPress Enter to exit..." and reads one line (or end of input).
void wait_for_enter(Console& console);

// What the menu needs from the program around it.
struct MenuActions {
  // Runs a subcommand (run_command); throws kavri::Error on failure.
  std::function<void(const Command&)> run;
  // Starts the desktop app at the path as a separate process.
  std::function<void(const std::filesystem::path&)> launch;
  // The short wait after the launch before the program ends.
  std::function<void()> settle;
};

// Runs the menu dialogue until the user exits, an action has run (choices
// 2 to 5) or the desktop app is started.
void run_menu(Console& console, const std::optional<std::filesystem::path>& desktop_app,
              const MenuActions& actions);

// Where the desktop runner is looked for, in order: next to the running
// program, in the working directory, and in the runner's folder of our
// build tree below the working directory.
inline constexpr std::string_view kDesktopAppName = "kavri_app";
inline constexpr std::string_view kDesktopAppBuildPath = "build/runner/kavri_app";

// The first candidate that exists; `program_dir` is the folder of the
// running program, when known.
std::optional<std::filesystem::path> find_desktop_app(const std::optional<std::filesystem::path>& program_dir);
// The same, with the folder of the running program taken from the system.
std::optional<std::filesystem::path> find_desktop_app();

// Starts the program at `path` (relative paths against the working
// directory, no search) with no arguments and the inherited environment
// and streams; does not wait for it.
void launch_desktop_app(const std::filesystem::path& path);

}  // namespace kavri::cli
