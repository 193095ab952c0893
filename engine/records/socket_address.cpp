/*
 * Parses and formats IPv4 and IPv6 socket addresses in their text forms. SocketAddress::parse
 * picks the IPv6 path on a leading '[' and the IPv4 path otherwise, checks the host, then reads
 * the port with parse_decimal. to_string does the reverse. For IPv6 it uses format_ipv6, which
 * shortens the longest run of zero segments to "::" and prints IPv4-mapped addresses with a dotted
 * tail.
 */
#include "engine/records/socket_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace kavri::records {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal digits (at least one, leading zeros allowed) within `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view s, std::uint64_t max) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// Dotted decimal: four parts of 1-3 digits, no leading zeros, each 0-255.
bool parse_ipv4(std::string_view s, std::uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = part < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::string_view digits = s.substr(0, dot);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    auto v = parse_decimal(digits, 255);
    if (!v) return false;
    out[part] = static_cast<std::uint8_t>(*v);
    s.remove_prefix(part < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

std::string format_ipv6(const std::array<std::uint8_t, 16>& ip) {
  std::uint16_t seg[8];
  // Segments are built big-endian from byte pairs, so bytes 0x20,0x01 give segment 0x2001.
  for (int i = 0; i < 8; ++i) seg[i] = static_cast<std::uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  bool mapped = seg[0] == 0 && seg[1] == 0 && seg[2] == 0 && seg[3] == 0 && seg[4] == 0 &&
                seg[5] == 0xffff;
  if (mapped) return fmt::format("::ffff:{}.{}.{}.{}", ip[12], ip[13], ip[14], ip[15]);
  // The longest run of zero segments (at least two; the first of equals).
  int best = -1, best_len = 0;
  // The strict > keeps the first of equal runs. Example: 1:0:0:2:0:0:3:4 picks best=1 with
  // best_len=2 and prints "1::2:0:0:3:4".
  for (int i = 0; i < 8;) {
    if (seg[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && seg[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A lone zero segment is printed as "0" and is not shortened to "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::", so separators never double.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", seg[i]);
  }
  return out;
}

}  // namespace

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> a, std::uint16_t port) {
  SocketAddress s;
  // The remaining 12 bytes stay zero and is_v6 stays false.
  std::memcpy(s.ip.data(), a.data(), 4);
  s.port = port;
  return s;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  SocketAddress a;
  std::string_view port_text;
  // The bracketed form needs a ":port" after ']'. A zone after '%' must be a decimal index, so
  // "[fe80::1%2]:5" gives scope_id 2, while a named zone is refused.
  if (!text.empty() && text.front() == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    port_text = rest.substr(1);
    std::size_t pct = host.find('%');
    if (pct != std::string_view::npos) {
      auto zone = parse_decimal(host.substr(pct + 1), 0xffffffffu);
      if (!zone) return std::nullopt;
      a.scope_id = static_cast<std::uint32_t>(*zone);
      host = host.substr(0, pct);
    }
    // The host is copied into a std::string because inet_pton needs a NUL-terminated string.
    std::string h(host);
    if (h.empty() || ::inet_pton(AF_INET6, h.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.is_v6 = true;
  } else {
    // The last colon splits host and port. An unbracketed IPv6 address fails here because its host
    // part still holds colons, which parse_ipv4 rejects.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint8_t v4[4];
    if (!parse_ipv4(text.substr(0, colon), v4)) return std::nullopt;
    std::memcpy(a.ip.data(), v4, 4);
    port_text = text.substr(colon + 1);
  }
  auto port = parse_decimal(port_text, 65535);
  if (!port) return std::nullopt;
  a.port = static_cast<std::uint16_t>(*port);
  return a;
}

std::string SocketAddress::to_string() const {
  if (!is_v6) return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
  // The zone is printed only when it is nonzero, so "[fe80::1%0]:5" parses but prints as
  // "[fe80::1]:5".
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", format_ipv6(ip), scope_id, port);
  return fmt::format("[{}]:{}", format_ipv6(ip), port);
}

}  // namespace kavri::records
