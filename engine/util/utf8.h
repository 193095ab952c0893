#pragma once
// UTF-8 checks, the lossy conversion of bytes (file names, C texts) to
// text, and the form of a peer's names fit for a terminal.

#include <string>
#include <string_view>
#include <utility>

namespace kavri {

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing above
// U+10FFFF, no cut-short sequences.
bool valid_utf8(std::string_view bytes) noexcept;

// `bytes` as text: valid sequences kept, each maximal invalid part of a
// sequence replaced by one U+FFFD (a cut-short sequence is one part; every
// byte of an overlong form or encoded surrogate is one).
std::string lossy_utf8(std::string_view bytes);

// A name or path that a peer sent, as it may reach a terminal: control
// characters (C0, DEL, C1), bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) and the line and paragraph separators
// (U+2028, U+2029) escaped as \t, \r, \n, \0 or \u{hex}, and each byte
// that is not part of a UTF-8 sequence as \x and two hex digits. Nothing
// else changes: a name without such characters comes back as it is.
std::string printable_name(std::string_view name);

// The character that `s` starts with when it is one that printable_name
// escapes (a byte that is not UTF-8 aside): its code point and its length
// in bytes; length 0 for any other.
std::pair<char32_t, std::size_t> control_at(std::string_view s) noexcept;

// Appends the escape of such a character: \t, \r, \n, \0 or \u{hex}.
void append_control_escape(std::string& out, char32_t cp);

// `text` without Unicode white space (the White_Space property) at either
// end: answers typed at the console, node_id.txt, texts from C callers.
// Bytes that are not UTF-8 are never white space and stay as they are.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace kavri
