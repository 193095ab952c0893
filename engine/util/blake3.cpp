#include "engine/util/blake3.h"

#include "engine/util/hex.h"

namespace kavri {

Hash blake3(std::span<const std::uint8_t> bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

Hash blake3(std::string_view bytes) {
  Blake3Hasher h;
  h.update(bytes);
  return h.finalize();
}

std::string blake3_hex(std::span<const std::uint8_t> bytes) { return to_hex(blake3(bytes)); }

std::string hash_hex(const Hash& h) { return to_hex(h); }

}  // namespace kavri
