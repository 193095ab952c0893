#pragma once
// The records that every part of the engine shares, and their JSON writers
// and readers. Writers append compact JSON (fields in declaration order) to
// an output buffer; readers take a JsonReader positioned at a value and throw
// kavri::Error with the reader's message and position.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/records/socket_address.h"
#include "engine/util/blake3.h"

namespace kavri::records {

class JsonReader;

enum class SyncMode : std::uint8_t { TwoWay = 0, CameraBackup = 1, Archive = 2 };
enum class AccessMode : std::uint8_t { ReadWrite = 0, ReadOnly = 1 };

std::string_view sync_mode_name(SyncMode mode);
std::string_view access_mode_name(AccessMode mode);

struct TrackedFile {
  std::string relative_path;
  Hash content_hash{};
  std::uint64_t file_size = 0;
  std::uint64_t mtime_ns = 0;
  bool is_directory = false;
  std::string sync_status;
  bool operator==(const TrackedFile&) const = default;
};

struct Tombstone {
  std::string folder_id;
  std::string relative_path;
  Hash deleted_hash{};
  std::uint64_t deleted_at = 0;
  std::string deleted_by_node;
  bool operator==(const Tombstone&) const = default;
};

struct ChunkInfo {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  Hash hash{};
  bool operator==(const ChunkInfo&) const = default;
};

struct FileManifest {
  std::string relative_path;
  std::uint64_t total_size = 0;
  Hash file_hash{};
  std::uint32_t chunk_size = 0;
  std::vector<ChunkInfo> chunks;
  bool operator==(const FileManifest&) const = default;
};

struct DropFileInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string blake3_hash;  // 64 lowercase hex characters, not checked on read
  std::uint32_t chunk_count = 0;
  bool operator==(const DropFileInfo&) const = default;
};

// Writers: append one JSON value to `out`.
void tracked_file_to_json(const TrackedFile& v, std::string& out);
void tombstone_to_json(const Tombstone& v, std::string& out);
void chunk_info_to_json(const ChunkInfo& v, std::string& out);
void file_manifest_to_json(const FileManifest& v, std::string& out);
void drop_file_info_to_json(const DropFileInfo& v, std::string& out);
void sync_mode_to_json(SyncMode v, std::string& out);
void access_mode_to_json(AccessMode v, std::string& out);

// Value writers shared by records, tickets and messages.
// A member key with its colon: "name":
void write_key(std::string_view name, std::string& out);
void write_string(std::string_view text, std::string& out);
void write_u64(std::uint64_t v, std::string& out);
void write_bool(bool v, std::string& out);
void write_hash(const Hash& h, std::string& out);
void write_byte_list(const std::uint8_t* data, std::size_t size, std::string& out);
void write_socket_address(const SocketAddress& a, std::string& out);

// Readers.
TrackedFile read_tracked_file_fields(JsonReader& in);
Tombstone read_tombstone_fields(JsonReader& in);
ChunkInfo read_chunk_info_fields(JsonReader& in);
FileManifest read_file_manifest_fields(JsonReader& in);
DropFileInfo read_drop_file_info_fields(JsonReader& in);
SyncMode read_sync_mode(JsonReader& in);
AccessMode read_access_mode(JsonReader& in);
Hash read_hash(JsonReader& in);
std::vector<std::uint8_t> read_byte_list(JsonReader& in);
SocketAddress read_socket_address(JsonReader& in);

}  // namespace kavri::records
