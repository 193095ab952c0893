/*
 * Implements the helpers for inspecting other processes' windows on the X server. Text queries
 * build shell commands for xdotool, xwininfo and xprop, run them through capture, and parse their
 * standard output. Titles are regex-escaped and shell-quoted so they match whole and reach the
 * tool unaltered. Raw CARDINAL properties, closing a window and the desktop DPI go instead through
 * the running QGuiApplication's xcb connection. Without that connection the CARDINAL readers
 * return nothing, and request_close and set_desktop_dpi fail their assertion.
 */
#include "tests/runner/x11_tools.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace kavri::runner_test {

namespace {

// Wraps the text in single quotes and turns each embedded quote into '\'' (close, escaped quote,
// reopen); for example it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
    out += c;
  }
  return out;
}

// Reads whitespace-separated decimal ids until the first non-number; empty output gives an empty
// list.
std::vector<WindowId> parse_ids(const std::string& text) {
  std::vector<WindowId> ids;
  std::istringstream in(text);
  unsigned long id;
  while (in >> id) ids.push_back(static_cast<WindowId>(id));
  return ids;
}

// Null when the application is not running on the X11 platform.
xcb_connection_t* connection() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 != nullptr ? x11->connection() : nullptr;
}

// Root window of the first screen in the connection setup.
xcb_window_t root_window(xcb_connection_t* c) { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }

// only_if_exists is 0, so the server creates the atom when it is missing. A failed reply gives
// XCB_ATOM_NONE, and the reply, allocated by xcb, is freed here.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  if (reply == nullptr) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

// Reads up to max_words 32-bit words of a CARDINAL property from its start. Returns empty with no
// connection, no reply, or a format other than 32; value_length is in bytes, hence the division by
// 4.
std::vector<std::uint32_t> cardinals(WindowId id, const char* name, std::uint32_t max_words) {
  std::vector<std::uint32_t> out;
  xcb_connection_t* c = connection();
  if (c == nullptr) return out;
  auto* reply = xcb_get_property_reply(
      c, xcb_get_property(c, 0, id, atom(c, name), XCB_ATOM_CARDINAL, 0, max_words), nullptr);
  if (reply == nullptr) return out;
  if (reply->format == 32) {
    const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    out.assign(words, words + xcb_get_property_value_length(reply) / 4);
  }
  std::free(reply);
  return out;
}

}  // namespace

CommandResult capture(const std::string& command) {
  CommandResult result;
  // Standard error is discarded so only stdout is parsed; a popen failure leaves status -1 and out
  // empty.
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.out.append(buf, n);
  const int status = ::pclose(pipe);
  // A command ended by a signal reports -1 instead of an exit code.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// --all makes xdotool require both the pid and the name to match, and the ^...$ anchors make the
// title match whole.
std::vector<WindowId> find_windows(pid_t pid, const std::string& title) {
  return parse_ids(capture("xdotool search --all --pid " + std::to_string(pid) + " --name " +
                           shell_quote("^" + regex_escape(title) + "$"))
                       .out);
}

std::vector<WindowId> find_windows(const std::string& title) {
  return parse_ids(capture("xdotool search --name " + shell_quote("^" + regex_escape(title) + "$")).out);
}

// Each of the five labelled values must be found; otherwise the result is none.
std::optional<WindowInfo> window_info(WindowId id) {
  const CommandResult r = capture("xwininfo -id " + std::to_string(id));
  if (r.status != 0) return std::nullopt;
  WindowInfo info;
  std::istringstream in(r.out);
  std::string line;
  int found = 0;
  // Adds one to found for each line carrying the label; atoi reads the number that follows it,
  // skipping leading spaces.
  auto number_after = [&](const std::string& label, int& field) {
    const auto at = line.find(label);
    if (at == std::string::npos) return;
    field = std::atoi(line.c_str() + at + label.size());
    ++found;
  };
  while (std::getline(in, line)) {
    number_after("Absolute upper-left X:", info.x);
    number_after("Absolute upper-left Y:", info.y);
    number_after("Width:", info.width);
    number_after("Height:", info.height);
    if (const auto at = line.find("Map State:"); at != std::string::npos) {
      std::istringstream(line.substr(at + 10)) >> info.map_state;
      ++found;
    }
  }
  // Fewer than five hits, or a label seen on more than one line, both give none.
  if (found != 5) return std::nullopt;
  return info;
}

std::optional<std::string> text_property(WindowId id, const std::string& name) {
  const CommandResult r = capture("xprop -notype -id " + std::to_string(id) + " " + shell_quote(name));
  // NAME = "value"  or  NAME = "a", "b"  or  NAME:  not found.
  const auto eq = r.out.find(" = ");
  if (r.status != 0 || eq == std::string::npos) return std::nullopt;
  std::string rest = r.out.substr(eq + 3);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.pop_back();
  std::string value;
  bool quoted = false;
  // Quotes toggle, inside quotes a backslash takes the next character literally, and commas
  // outside quotes become ", "; all other unquoted text is dropped. For example "a", "b" gives a,
  // b, and "x\"y" gives x"y.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      if (c == '\\' && i + 1 < rest.size()) ++i;
      value += rest[i];
    } else if (c == ',') {
      value += ", ";
    }
  }
  return value;
}

std::optional<std::string> window_title(WindowId id) { return text_property(id, "_NET_WM_NAME"); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> first_icon_size(WindowId id) {
  // _NET_WM_ICON begins with the first image's width and then its height, so two words are enough.
  const std::vector<std::uint32_t> words = cardinals(id, "_NET_WM_ICON", 2);
  if (words.size() < 2) return std::nullopt;
  return std::make_pair(words[0], words[1]);
}

std::optional<pid_t> window_pid(WindowId id) {
  const std::vector<std::uint32_t> words = cardinals(id, "_NET_WM_PID", 1);
  if (words.empty()) return std::nullopt;
  return static_cast<pid_t>(words[0]);
}

// Sends a WM_PROTOCOLS client message carrying WM_DELETE_WINDOW straight to the window, with no
// event mask; the flush puts it on the wire at once.
void request_close(WindowId id) {
  xcb_connection_t* c = connection();
  ASSERT_NE(c, nullptr);
  xcb_client_message_event_t event;
  // Zeroes the padding and the unused data words.
  std::memset(&event, 0, sizeof event);
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = id;
  event.type = atom(c, "WM_PROTOCOLS");
  event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
}

void set_desktop_dpi(std::optional<int> dpi) {
  xcb_connection_t* c = connection();
  ASSERT_NE(c, nullptr);
  const xcb_atom_t resources = atom(c, "RESOURCE_MANAGER");
  if (dpi) {
    const std::string text = "Xft.dpi:\t" + std::to_string(*dpi) + "\n";
    // Replace mode overwrites the whole RESOURCE_MANAGER property, so any other resources held
    // there are lost.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root_window(c), resources, XCB_ATOM_STRING, 8,
                        static_cast<std::uint32_t>(text.size()), text.data());
  } else {
    xcb_delete_property(c, root_window(c), resources);
  }
  // A round trip, so that the change is made before any program started
  // next reads it.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

}  // namespace kavri::runner_test
