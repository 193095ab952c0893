#pragma once
// BLAKE3 digests: one-shot, incremental and lowercase-hex forms, and the
// tree form: a digest put together from pieces hashed on their own.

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

// The tree form. BLAKE3 hashes its input as a binary tree over 1024-byte
// leaves, and a piece of a longer input whose length is a power-of-two
// number of leaves, starting at a multiple of its own length, is one
// complete subtree of that input's tree. Its chaining value (the subtree's
// output without the root flag) is all the input's digest needs of it, so
// pieces can be hashed apart (in any order, on any thread, while they are in
// memory anyway) and their chaining values combined afterwards, giving the
// digest of the whole byte for byte.
//
// A piece's own digest (its bytes hashed as an input of their own) is not
// its chaining value: the leaves are numbered from 0 there and from the
// piece's place in the input here, so apart from the first piece the two
// take one hashing each.
using ChainingValue = std::array<std::uint8_t, 32>;

// BLAKE3's leaf length; piece sizes are power-of-two multiples of it.
inline constexpr std::size_t kBlake3LeafLen = 1024;

// The chaining value of `bytes` as the piece of a longer input that starts
// at byte `offset`. The piece must be a complete subtree there: `offset` a
// multiple of the piece size, the piece size a power-of-two multiple of
// 1024, and `bytes` that long, or shorter and non-empty when it is the
// input's last piece.
ChainingValue blake3_subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset);

// The digest of `bytes` and, in the same pass over them, their chaining
// value as the piece at `offset` (same rules). At offset 0 the two share all
// but the last compression.
Hash blake3_with_subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                            ChainingValue& cv);

// The digest of an input from the chaining values of its pieces in order:
// all but the last of one size (a power-of-two multiple of 1024 bytes), the
// last at most that long and not empty. An input of one piece has no
// chaining value to combine: its digest is that piece's own, which
// `single_piece_digest` holds (blake3_with_subtree_cv at offset 0 gives it).
Hash blake3_combine(std::span<const ChainingValue> piece_cvs, const Hash& single_piece_digest);

}  // namespace kavri
