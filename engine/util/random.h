#pragma once
// Cryptographically secure random source (the kernel's getrandom).

#include <cstddef>
#include <cstdint>
#include <span>

namespace kavri::random {

// Fills `out` with secure random bytes. Throws kavri::Error on failure.
void fill(std::span<std::uint8_t> out);

// The next 32-bit number of the secure generator.
std::uint32_t next_u32();

}  // namespace kavri::random
