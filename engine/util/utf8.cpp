#include "engine/util/utf8.h"

namespace kavri {

namespace {

// The length of the valid sequence at `i`, or of the maximal invalid part
// there (returned negated).
long sequence_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return -1;
  }
  std::size_t n = 1;
  while (n < len && i + n < s.size()) {
    const unsigned char cc = b(i + n);
    if (cc < (n == 1 ? lo : 0x80) || cc > (n == 1 ? hi : 0xbf)) break;
    ++n;
  }
  return n == len ? static_cast<long>(n) : -static_cast<long>(n);
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII runs are the common case.
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) break;
    long n = sequence_at(s, i);
    if (n < 0) return false;
    i += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    long n = sequence_at(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

namespace {

// The code point of the valid sequence of `n` bytes at the start of `s`.
char32_t code_point(std::string_view s, std::size_t n) {
  static constexpr unsigned char kLead[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = static_cast<unsigned char>(s[0]) & kLead[n];
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3f);
  return cp;
}

bool terminal_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::pair<char32_t, std::size_t> control_at(std::string_view s) noexcept {
  if (s.empty()) return {0, 0};
  const long n = sequence_at(s, 0);
  if (n < 0) return {0, 0};
  const char32_t cp = code_point(s, static_cast<std::size_t>(n));
  if (!terminal_control(cp)) return {0, 0};
  return {cp, static_cast<std::size_t>(n)};
}

void append_control_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  std::string hex;
  for (char32_t v = cp; v != 0; v >>= 4) hex.insert(hex.begin(), kHex[v & 0xf]);
  out += "\\u{" + hex + "}";
}

std::string printable_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const long n = sequence_at(s, i);
    if (n < 0) {
      for (long k = 0; k < -n; ++k) {
        const unsigned char b = static_cast<unsigned char>(s[i++]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
      }
      continue;
    }
    const std::size_t len = static_cast<std::size_t>(n);
    auto [cp, control] = control_at(s.substr(i, len));
    if (control) append_control_escape(out, cp);
    else out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// The length of the white-space character that `s` starts with (0 for
// none). Every such character starts with a byte that is never a UTF-8
// continuation byte, so matching at either end never splits a character.
std::size_t space_at_start(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (b(0)) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
      return 1;
    case 0xc2:  // U+0085, U+00A0
      return s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0) ? 2 : 0;
    case 0xe1:  // U+1680
      return s.size() >= 3 && b(1) == 0x9a && b(2) == 0x80 ? 3 : 0;
    case 0xe2:
      if (s.size() < 3) return 0;
      if (b(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const unsigned char c = b(2);
        return (c >= 0x80 && c <= 0x8a) || c == 0xa8 || c == 0xa9 || c == 0xaf ? 3 : 0;
      }
      return b(1) == 0x81 && b(2) == 0x9f ? 3 : 0;  // U+205F
    case 0xe3:  // U+3000
      return s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80 ? 3 : 0;
    default:
      return 0;
  }
}

// The length of the white-space character that `s` ends with (0 for none).
std::size_t space_at_end(std::string_view s) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (space_at_start(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
  while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kavri
