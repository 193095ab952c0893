/*
 * Fills buffers from getrandom, looping because one call may return fewer bytes than asked or be
 * interrupted. next_u32 assembles four bytes little-endian.
 */
#include "engine/util/random.h"

#include <sys/random.h>

#include <cerrno>

#include "engine/util/error.h"

namespace kavri::random {

void fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errno_error("Failed to read secure random bytes");
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint32_t next_u32() {
  std::uint8_t b[4];
  fill(b);
  // For example, bytes 01 02 03 04 give 0x04030201.
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

}  // namespace kavri::random
