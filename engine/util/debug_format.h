#pragma once
// Debug forms of values as they appear inside messages and log lines.

#include <optional>
#include <string>
#include <string_view>

namespace kavri {

// The text in double quotes with quotes, backslashes and control characters
// escaped: \" \\ \t \r \n \0, other control characters (C1 and the
// bidirectional controls among them, as printable_name has them) as
// \u{hex}.
std::string debug_str(std::string_view text);

// None, or Some("...") with the text in its debug form.
std::string debug_option(const std::optional<std::string>& text);

// An operating-system I/O error as its kind, code and message:
// Os { code: 101, kind: NetworkUnreachable, message: "Network is unreachable" }
std::string io_error_debug(int errnum);

// The kind name used by io_error_debug for `errnum` (e.g. "NotFound").
std::string_view io_error_kind(int errnum);

}  // namespace kavri
