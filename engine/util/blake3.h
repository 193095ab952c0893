#pragma once
// BLAKE3 digests: one-shot, incremental and lowercase-hex forms.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <blake3.h>

namespace kavri {

// A 32-byte BLAKE3 digest.
using Hash = std::array<std::uint8_t, 32>;

class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&state_); }
  void update(std::span<const std::uint8_t> bytes) {
    blake3_hasher_update(&state_, bytes.data(), bytes.size());
  }
  void update(std::string_view bytes) { blake3_hasher_update(&state_, bytes.data(), bytes.size()); }
  // The digest of everything fed so far; the hasher may go on.
  Hash finalize() const {
    Hash h;
    blake3_hasher_finalize(&state_, h.data(), h.size());
    return h;
  }

 private:
  blake3_hasher state_;
};

Hash blake3(std::span<const std::uint8_t> bytes);
Hash blake3(std::string_view bytes);
std::string blake3_hex(std::span<const std::uint8_t> bytes);
std::string hash_hex(const Hash& h);

}  // namespace kavri
