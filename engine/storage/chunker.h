#pragma once
// Cutting files into chunks with a BLAKE3 digest each, and reading and
// writing single chunks with verification.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/records/records.h"
#include "engine/util/blake3.h"

namespace kavri::storage {

// The chunk size every folder sync uses.
inline constexpr std::uint32_t kChunkSize = 262144;

// Describes the file at `root` joined with `relative_path` as chunks of
// `chunk_size` bytes, each with its digest, plus the digest of the whole
// file. `relative_path` is stored as given.
records::FileManifest build_manifest(const std::filesystem::path& root,
                                     std::string_view relative_path, std::uint32_t chunk_size);

// The same for the file open as `fd`, read from its start (the descriptor's
// position moves).
records::FileManifest build_manifest(int fd, std::string_view relative_path, std::uint32_t chunk_size);

// Reads one chunk of `file` and checks it against the chunk's digest.
std::vector<std::uint8_t> read_chunk(const std::filesystem::path& file,
                                     const records::ChunkInfo& chunk);

// The same for the file open as `fd` (its position does not move).
std::vector<std::uint8_t> read_chunk(int fd, const records::ChunkInfo& chunk);

// Checks one received chunk (length, then digest) and writes it at its offset
// into `relative_path` below `root`, creating missing folders (the root
// too) and the file, never truncating it. The path must pass
// is_safe_relative_path, and no symbolic link below `root` is followed on
// the way: such a path is refused and nothing is written.
void write_chunk(const std::filesystem::path& root, std::string_view relative_path,
                 const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes);

// Checks one received chunk: its length ("Invalid chunk length: expected N,
// got M"), then its digest ("Incoming chunk N hash mismatch").
void check_chunk(const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes);

// Writes all of `bytes` at `offset` into the open file `fd` (its position
// does not move).
void write_all_at(int fd, std::uint64_t offset, std::span<const std::uint8_t> bytes);

// Checks one received chunk (length, then digest) and writes it at its offset
// into the open file `fd`. Nothing is written when a check fails.
void write_chunk_to(int fd, const records::ChunkInfo& chunk, std::span<const std::uint8_t> bytes);

// Checks the chunks of one received file against its plan and puts the
// file's digest together from them. Where every chunk of the plan is a whole
// subtree of the file's BLAKE3 tree (all chunks of one length, a
// power-of-two multiple of 1024 bytes, the last no longer), each chunk is
// gone over once, a few leaves at a time while they are in the first-level
// cache, for its own digest and its chaining value in the file's tree, and
// the file's digest is combined from those at the end; any other plan (a
// peer may cut files as it likes) is gone over twice, once for the chunk's
// digest and once feeding the file's digest in order. The plan must have
// passed the caller's coverage check (chunks in order, from offset 0,
// without gaps).
class ReceivedFileCheck {
 public:
  explicit ReceivedFileCheck(const records::FileManifest& plan);

  // Checks chunk `position` of the plan as check_chunk does (length, then
  // digest: "Incoming chunk N hash mismatch") and takes it into the file's
  // digest. Every chunk once, in plan order, one call at a time.
  void check(std::size_t position, std::span<const std::uint8_t> bytes);

  // The digest of the chunks checked, once all have been.
  Hash file_digest() const;

  // Whether each chunk is gone over once (the plan's chunks are whole
  // subtrees).
  bool single_pass() const { return single_pass_; }

 private:
  std::vector<records::ChunkInfo> chunks_;  // a copy: checks may outlive the caller's plan
  bool single_pass_;
  std::vector<ChainingValue> cvs_;  // single pass: one per chunk
  Hash first_digest_{};             // single pass: chunk 0's digest
  Blake3Hasher whole_;              // otherwise
};

namespace detail {

// The whole-file digest of an open file, read from its current position to
// the end in the same blocks build_manifest reads. With `chunks`, the chunk
// list is filled in as build_manifest fills it.
Hash hash_file(int fd, std::uint64_t total_size, std::uint32_t chunk_size,
               std::vector<records::ChunkInfo>* chunks);

}  // namespace detail
}  // namespace kavri::storage
