#pragma once
// An IPv4 or IPv6 socket address with the standard text forms
// "1.2.3.4:5" and "[::1]:5" / "[fe80::1%2]:5".

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kavri::records {

struct SocketAddress {
  bool is_v6 = false;
  // IPv4: the first 4 bytes, network order. IPv6: all 16 bytes.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  // IPv6 zone index; 0 means none.
  std::uint32_t scope_id = 0;

  static SocketAddress v4(std::array<std::uint8_t, 4> a, std::uint16_t port);
  // Parses the standard text form; host names are not accepted.
  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;

  bool operator==(const SocketAddress&) const = default;
};

}  // namespace kavri::records
