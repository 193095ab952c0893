#pragma once
// Cutting files into chunks with a BLAKE3 digest each, and reading and
// writing single chunks with verification.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/records/records.h"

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

namespace detail {

// The whole-file digest of an open file, read from its current position to
// the end in the same blocks build_manifest reads. With `chunks`, the chunk
// list is filled in as build_manifest fills it.
Hash hash_file(int fd, std::uint64_t total_size, std::uint32_t chunk_size,
               std::vector<records::ChunkInfo>* chunks);

}  // namespace detail
}  // namespace kavri::storage
