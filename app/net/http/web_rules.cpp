/*
 * Pure string rules for the drop server and the nearby scan. Upload names are cut to their last
 * path part and a safe character set, then fitted to kMaxFileNameBytes or numbered through one
 * stem and extension split. Downloads get a content type, an escaped disposition value and a size
 * text. The scan and beacon helpers split a dotted LAN address and build addresses in its /24. No
 * function keeps state, so they may be called in any order.
 */
#include "app/net/http/web_rules.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>

namespace kavri::app_net {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Always gives one part more than there are dots: "a..b" gives "a", "", "b", and "" gives one
// empty part. The views point into `text`.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::string one_decimal(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The length of the UTF-8 sequence at the start of `text` (not empty): that
// of a well-formed sequence, else 1.
std::size_t utf8_sequence_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) length = 2;
  else if (lead >= 0xe0 && lead <= 0xef) length = 3;
  else if (lead >= 0xf0 && lead <= 0xf4) length = 4;
  else return 1;
  if (lead == 0xe0) low = 0xa0;          // no overlong forms
  else if (lead == 0xed) high = 0x9f;    // no surrogates
  else if (lead == 0xf0) low = 0x90;     // no overlong forms
  else if (lead == 0xf4) high = 0x8f;    // nothing above U+10FFFF
  // A sequence cut short by the end of `text`, or whose second byte is out of range for its lead,
  // counts as one stray byte, and reading goes on from the next byte.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 1;
  for (std::size_t i = 2; i < length; ++i)
    if ((byte(i) & 0xc0) != 0x80) return 1;
  return length;
}

// `text` cut to at most `max` bytes without splitting a UTF-8 sequence.
std::string_view cut(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // `text[n]` is the first byte left out. While it is a continuation byte, its sequence began
  // earlier, so n steps back to that sequence's lead and the whole sequence is dropped. For
  // example, "aé" (3 bytes) cut to 2 gives "a".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

// `name` with `number` put between its stem and its extension, within
// kMaxFileNameBytes: the stem gives way first, then the extension.
std::string numbered(std::string_view name, const std::string& number) {
  std::size_t dot = name.rfind('.');
  // A dot at index 0 (".profile") or no dot means the whole name is the stem. "photo.jpg" with "
  // (2)" gives "photo (2).jpg".
  if (dot == 0 || dot == std::string_view::npos) dot = name.size();
  std::string_view stem = name.substr(0, dot);
  std::string_view ext = name.substr(dot);
  if (stem.size() + number.size() + ext.size() > kMaxFileNameBytes) {
    // The extension shrinks only past half the room (127 bytes), and the stem gets what is left.
    // For example, a 300-byte stem, " (3)" and ".jpg" leave 255 - 4 - 4 = 247 stem bytes.
    ext = cut(ext, std::min(ext.size(), kMaxFileNameBytes / 2));
    stem = cut(stem, kMaxFileNameBytes - number.size() - ext.size());
  }
  std::string out(stem);
  out += number;
  out += ext;
  return out;
}

}  // namespace

std::string_view base_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string clean_upload_name(std::string_view name) {
  const std::string_view base = base_name(name);
  std::string out;
  out.reserve(base.size());
  // Each UTF-8 sequence or stray byte becomes one output byte. "a é.txt" gives "a__.txt", because
  // the space and the two-byte "é" each become one "_".
  for (std::size_t i = 0; i < base.size();) {
    const char c = base[i];
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out += keep ? c : '_';
    i += utf8_sequence_length(base.substr(i));
  }
  return out;
}

std::string fit_file_name(std::string_view name) { return numbered(name, {}); }

std::string numbered_file_name(std::string_view name, unsigned n) {
  return numbered(name, " (" + std::to_string(n) + ")");
}

bool is_restricted_upload_name(std::string_view cleaned) {
  const std::string name = lower(cleaned);
  for (std::string_view end : {".apk", ".exe", ".sh", ".bat"})
    if (ends_with(name, end)) return true;
  return false;
}

bool is_unusable_upload_name(std::string_view cleaned) {
  return cleaned.empty() || cleaned == "." || cleaned == "..";
}

std::string_view content_type_for_name(std::string_view name) {
  const std::string n = lower(name);
  if (ends_with(n, ".jpg") || ends_with(n, ".jpeg")) return "image/jpeg";
  if (ends_with(n, ".png")) return "image/png";
  if (ends_with(n, ".gif")) return "image/gif";
  if (ends_with(n, ".webp")) return "image/webp";
  if (ends_with(n, ".pdf")) return "application/pdf";
  if (ends_with(n, ".mp4")) return "video/mp4";
  if (ends_with(n, ".zip")) return "application/zip";
  if (ends_with(n, ".txt")) return "text/plain";
  return "application/octet-stream";
}

std::string attachment_disposition(std::string_view path) {
  std::string out = "attachment; filename=\"";
  for (char c : base_name(path)) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes are dropped rather than escaped, so no CR or LF reaches the header value.
    // Bytes above 0x7f pass unchanged.
    if (u < 0x20 || u == 0x7f) continue;
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string format_row_size(std::uint64_t bytes) {
  const double kib = static_cast<double>(bytes) / 1024.0;
  // The test is on KiB, so exactly 1048576 bytes shows "1024.0 KB", while 1572864 bytes shows "1.5
  // MB".
  if (kib > 1024.0) return one_decimal(static_cast<double>(bytes) / 1048576.0) + " MB";
  return one_decimal(kib) + " KB";
}

std::vector<std::string> scan_targets(std::string_view lan_address) {
  std::vector<std::string> out;
  if (lan_address.find('.') == std::string_view::npos) return out;
  const auto parts = split_dots(lan_address);
  if (parts.size() != 4) return out;
  const std::string prefix =
      std::string(parts[0]) + "." + std::string(parts[1]) + "." + std::string(parts[2]);
  int own = 0;
  const std::string_view last = parts[3];
  const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), own);
  if (ec != std::errc{} || end != last.data() + last.size()) own = 0;
  for (int host : {26, 35, 1, 20, 2, 10, 100})
    if (host != own) out.push_back(prefix + "." + std::to_string(host));
  return out;
}

std::vector<std::string> beacon_destinations(std::string_view lan_address) {
  std::vector<std::string> out{"255.255.255.255"};
  if (lan_address.substr(0, 8) == "192.168.") {
    const auto parts = split_dots(lan_address);
    if (parts.size() == 4)
      out.push_back(std::string(parts[0]) + "." + std::string(parts[1]) + "." +
                    std::string(parts[2]) + ".255");
  }
  return out;
}

}  // namespace kavri::app_net
