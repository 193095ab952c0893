#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace kavri {

// Lowercase hexadecimal text of `bytes`, two characters per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kavri
