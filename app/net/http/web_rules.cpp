#include "app/net/http/web_rules.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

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

}  // namespace

std::string_view base_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string clean_upload_name(std::string_view name) {
  std::string out(base_name(name));
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return out;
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
