/*
 * Builds random ids, tokens and PINs by hashing fresh random bytes and keeping a hex prefix of the
 * digest.
 */
#include "engine/ids.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "engine/util/blake3.h"
#include "engine/util/random.h"

namespace kavri {

namespace {
template <std::size_t N>
std::string random_digest_prefix(std::string_view prefix, std::size_t hex_chars) {
  std::array<std::uint8_t, N> bytes;
  random::fill(bytes);
  // Each hex character carries 4 bits, so 16 characters keep 64 bits of the digest.
  return std::string(prefix) + hash_hex(blake3(bytes)).substr(0, hex_chars);
}
}  // namespace

std::string make_node_id() { return random_digest_prefix<32>("node_", 16); }
std::string make_folder_token() { return random_digest_prefix<16>("tok_", 12); }
std::string make_drop_token() { return random_digest_prefix<16>("tok_", 16); }
std::string make_drop_id() { return random_digest_prefix<16>("drop_", 12); }
// The {:06} format zero-pads, so 4217 becomes "004217".
std::string make_pin() { return fmt::format("{:06}", random::next_u32() % 1000000u); }

}  // namespace kavri
