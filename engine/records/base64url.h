#pragma once
// Base64url without padding (RFC 4648 section 5), with strict decoding.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::records {

std::string base64url_encode(std::span<const std::uint8_t> bytes);

struct Base64Fault {
  // "invalid length", "invalid symbol" or "non-zero trailing bits"
  std::string_view what;
  std::size_t position;
};

// Decodes `text`; on failure returns nullopt and sets `fault`. The length is
// tested first, then the characters from the first on, then the leftover
// bits of the last character.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text, Base64Fault& fault);

}  // namespace kavri::records
