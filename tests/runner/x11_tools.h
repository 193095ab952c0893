#pragma once
// Looking at other programs' windows on the test's X server: the X
// command-line tools (xdotool, xwininfo, xprop) read what a user's tools
// would; a few things they cannot do (asking a window to close, setting
// the desktop's DPI) go over the test's own X connection.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavri::runner_test {

using WindowId = std::uint32_t;

// Runs a shell command; its exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult capture(const std::string& command);

// Windows of process `pid` whose title is exactly `title` (mapped or not).
std::vector<WindowId> find_windows(pid_t pid, const std::string& title);
// Any process's windows with that title.
std::vector<WindowId> find_windows(const std::string& title);

struct WindowInfo {
  int x = 0, y = 0, width = 0, height = 0;  // physical pixels, on the root
  std::string map_state;                    // IsUnMapped, IsUnviewable, IsViewable
};
// xwininfo's report of the window.
std::optional<WindowInfo> window_info(WindowId id);

// A text property as xprop shows it (the value between the quotes, or the
// quoted values joined by ", " for lists); none when it is not set.
std::optional<std::string> text_property(WindowId id, const std::string& name);

// The window's title (_NET_WM_NAME).
std::optional<std::string> window_title(WindowId id);

// Width and height of the first image in _NET_WM_ICON; none without icon.
std::optional<std::pair<std::uint32_t, std::uint32_t>> first_icon_size(WindowId id);

// The process that owns the window (_NET_WM_PID).
std::optional<pid_t> window_pid(WindowId id);

// Asks the window to close as a window manager's close button does
// (WM_DELETE_WINDOW).
void request_close(WindowId id);

// Sets the desktop's DPI the way desktops do for X11 programs (Xft.dpi in
// the root window's resources); none removes it (96).
void set_desktop_dpi(std::optional<int> dpi);

}  // namespace kavri::runner_test
