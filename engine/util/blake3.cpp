#include "engine/util/blake3.h"

#include <algorithm>
#include <cstring>
#include <vector>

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

// The tree form, built from the two compression entry points of the BLAKE3
// C library (exported by its dispatch unit, which picks the widest SIMD
// kernel at run time). The library's own hasher always finishes with the
// root flag, so it cannot give a chaining value.
extern "C" {
void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
}

namespace kavri {
namespace {

constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
constexpr std::uint32_t kIv[8] = {0x6A09E667u, 0xBB67AE85u, 0x3C6EF372u, 0xA54FF53Au,
                                  0x510E527Fu, 0x9B05688Cu, 0x1F83D9ABu, 0x5BE0CD19u};
constexpr std::size_t kBlockLen = 64;
constexpr std::size_t kOut = 32;
// Leaves hashed per call: 16 KiB, so that a second numbering of the same
// leaves finds them in the first-level cache.
constexpr std::size_t kLeafBatch = 16;

void store_words(const std::uint32_t w[8], std::uint8_t* out) {
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<std::uint8_t>(w[i]);
    out[4 * i + 1] = static_cast<std::uint8_t>(w[i] >> 8);
    out[4 * i + 2] = static_cast<std::uint8_t>(w[i] >> 16);
    out[4 * i + 3] = static_cast<std::uint8_t>(w[i] >> 24);
  }
}

// One leaf of at most 1024 bytes (empty only as the whole input) up to its
// last block, which is left for the caller to compress: `cv` holds the state
// before it and `last` the zero-padded block.
struct LeafTail {
  std::uint32_t cv[8];
  std::uint8_t last[kBlockLen] = {};
  std::uint8_t last_len = 0;
  std::uint8_t flags = kChunkEnd;
};

LeafTail leaf_up_to_last_block(const std::uint8_t* in, std::size_t len, std::uint64_t counter) {
  LeafTail t;
  std::memcpy(t.cv, kIv, sizeof kIv);
  std::uint8_t start = kChunkStart;
  while (len > kBlockLen) {
    blake3_compress_in_place(t.cv, in, kBlockLen, counter, start);
    start = 0;
    in += kBlockLen;
    len -= kBlockLen;
  }
  if (len > 0) std::memcpy(t.last, in, len);
  t.last_len = static_cast<std::uint8_t>(len);
  t.flags = static_cast<std::uint8_t>(kChunkEnd | start);
  return t;
}

void finish_leaf(const LeafTail& t, std::uint64_t counter, std::uint8_t extra, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, t.cv, sizeof cv);
  blake3_compress_in_place(cv, t.last, t.last_len, counter, static_cast<std::uint8_t>(t.flags | extra));
  store_words(cv, out);
}

void parent(const std::uint8_t* pair, std::uint8_t extra, std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, kIv, sizeof kIv);
  blake3_compress_in_place(cv, pair, kBlockLen, 0, static_cast<std::uint8_t>(kParent | extra));
  store_words(cv, out);
}

// Scratch space of the calling thread, so that hashing a piece allocates
// nothing once the thread has hashed one of its size.
struct Scratch {
  std::vector<std::uint8_t> cvs, cvs2, next;
  std::vector<const std::uint8_t*> inputs;
};
thread_local Scratch t_scratch;

// Reduces `n` >= 2 chaining values at `cvs` (in place) level by level, an
// odd one out carried up unchanged, until two remain: the children of the
// top node. This is the shape of BLAKE3's tree (its left subtree is always
// the largest power of two of leaves that leaves something on the right).
void reduce_to_pair(std::uint8_t* cvs, std::size_t n) {
  std::vector<std::uint8_t>& next = t_scratch.next;
  std::vector<const std::uint8_t*>& inputs = t_scratch.inputs;
  while (n > 2) {
    std::size_t pairs = n / 2;
    if (next.size() < (pairs + 1) * kOut) next.resize((pairs + 1) * kOut);
    if (inputs.size() < pairs) inputs.resize(pairs);
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cvs + 2 * i * kOut;
    blake3_hash_many(inputs.data(), pairs, 1, kIv, 0, false, kParent, 0, 0, next.data());
    if (n % 2 != 0) std::memcpy(next.data() + pairs * kOut, cvs + (n - 1) * kOut, kOut);
    n = (n + 1) / 2;
    std::memcpy(cvs, next.data(), n * kOut);
  }
}

std::size_t leaf_count(std::size_t len) { return len == 0 ? 1 : (len + kBlake3LeafLen - 1) / kBlake3LeafLen; }

// The chaining values of all leaves of `in` (at least two), numbered from
// `counter` into `cvs` and, when `counter2` is given, numbered from it into
// `cvs2` as well, each batch of leaves hashed both ways while it is in cache.
void hash_leaves(const std::uint8_t* in, std::size_t len, std::uint64_t counter, std::uint8_t* cvs,
                 const std::uint64_t* counter2, std::uint8_t* cvs2) {
  const std::size_t full = len / kBlake3LeafLen;
  const std::uint8_t* inputs[kLeafBatch];
  for (std::size_t first = 0; first < full; first += kLeafBatch) {
    std::size_t n = std::min(kLeafBatch, full - first);
    for (std::size_t i = 0; i < n; ++i) inputs[i] = in + (first + i) * kBlake3LeafLen;
    blake3_hash_many(inputs, n, kBlake3LeafLen / kBlockLen, kIv, counter + first, true, 0, kChunkStart,
                     kChunkEnd, cvs + first * kOut);
    if (counter2 != nullptr)
      blake3_hash_many(inputs, n, kBlake3LeafLen / kBlockLen, kIv, *counter2 + first, true, 0, kChunkStart,
                       kChunkEnd, cvs2 + first * kOut);
  }
  const std::size_t rest = len - full * kBlake3LeafLen;
  if (rest > 0) {
    // A short last leaf, block by block.
    const std::uint8_t* last = in + full * kBlake3LeafLen;
    finish_leaf(leaf_up_to_last_block(last, rest, counter + full), counter + full, 0, cvs + full * kOut);
    if (counter2 != nullptr)
      finish_leaf(leaf_up_to_last_block(last, rest, *counter2 + full), *counter2 + full, 0, cvs2 + full * kOut);
  }
}

std::uint8_t* scratch(std::vector<std::uint8_t>& v, std::size_t leaves) {
  if (v.size() < leaves * kOut) v.resize(leaves * kOut);
  return v.data();
}

}  // namespace

ChainingValue blake3_subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  const std::uint64_t counter = offset / kBlake3LeafLen;
  const std::size_t leaves = leaf_count(bytes.size());
  ChainingValue cv;
  if (leaves == 1) {
    finish_leaf(leaf_up_to_last_block(bytes.data(), bytes.size(), counter), counter, 0, cv.data());
    return cv;
  }
  std::uint8_t* cvs = scratch(t_scratch.cvs, leaves);
  hash_leaves(bytes.data(), bytes.size(), counter, cvs, nullptr, nullptr);
  reduce_to_pair(cvs, leaves);
  parent(cvs, 0, cv.data());
  return cv;
}

Hash blake3_with_subtree_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                            ChainingValue& cv) {
  const std::uint64_t counter = offset / kBlake3LeafLen;
  const std::size_t leaves = leaf_count(bytes.size());
  Hash digest;
  if (leaves == 1) {
    // One leaf: numbered 0 it is the root, and the two share all but the
    // last block when the numbers agree.
    LeafTail tail = leaf_up_to_last_block(bytes.data(), bytes.size(), 0);
    finish_leaf(tail, 0, kRoot, digest.data());
    if (counter != 0) tail = leaf_up_to_last_block(bytes.data(), bytes.size(), counter);
    finish_leaf(tail, counter, 0, cv.data());
    return digest;
  }
  std::uint8_t* cvs = scratch(t_scratch.cvs, leaves);
  if (counter == 0) {
    // Numbered from 0 both ways: everything is shared up to the top node.
    hash_leaves(bytes.data(), bytes.size(), 0, cvs, nullptr, nullptr);
    reduce_to_pair(cvs, leaves);
    parent(cvs, kRoot, digest.data());
    parent(cvs, 0, cv.data());
    return digest;
  }
  // Two numberings of the same leaves, hashed side by side in one pass.
  std::uint8_t* cvs2 = scratch(t_scratch.cvs2, leaves);
  hash_leaves(bytes.data(), bytes.size(), 0, cvs, &counter, cvs2);
  reduce_to_pair(cvs, leaves);
  reduce_to_pair(cvs2, leaves);
  parent(cvs, kRoot, digest.data());
  parent(cvs2, 0, cv.data());
  return digest;
}

Hash blake3_combine(std::span<const ChainingValue> piece_cvs, const Hash& single_piece_digest) {
  if (piece_cvs.size() < 2) return single_piece_digest;
  std::uint8_t* cvs = scratch(t_scratch.cvs, piece_cvs.size());
  for (std::size_t i = 0; i < piece_cvs.size(); ++i) std::memcpy(cvs + i * kOut, piece_cvs[i].data(), kOut);
  reduce_to_pair(cvs, piece_cvs.size());
  Hash digest;
  parent(cvs, kRoot, digest.data());
  return digest;
}

}  // namespace kavri
