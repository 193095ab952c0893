#pragma once
// WireMessage: the one message type two engines exchange, one per frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/records/records.h"

namespace kavri::records {

struct Hello {
  std::string node_id;
  std::string folder_id;
  std::string auth_token;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  bool accepted = false;
  std::optional<std::string> reason;
  bool operator==(const HelloAck&) const = default;
};
struct RequestManifest {
  std::string folder_id;
  bool operator==(const RequestManifest&) const = default;
};
struct ManifestResponse {
  std::string folder_id;
  std::vector<TrackedFile> files;
  std::vector<Tombstone> tombstones;
  bool operator==(const ManifestResponse&) const = default;
};
struct RequestChunkPlan {
  std::string folder_id;
  std::string relative_path;
  bool operator==(const RequestChunkPlan&) const = default;
};
struct ChunkPlanResponse {
  std::optional<FileManifest> manifest;
  bool operator==(const ChunkPlanResponse&) const = default;
};
struct RequestChunk {
  std::string folder_id;
  std::string relative_path;
  std::uint32_t chunk_index = 0;
  bool operator==(const RequestChunk&) const = default;
};
struct ChunkData {
  std::string folder_id;
  std::string relative_path;
  std::uint32_t chunk_index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const ChunkData&) const = default;
};
struct NotifyTombstone {
  Tombstone tombstone;
  bool operator==(const NotifyTombstone&) const = default;
};
struct DropHello {
  std::string drop_id;
  std::string auth_token;
  std::string pin_code;
  bool operator==(const DropHello&) const = default;
};
struct DropHelloAck {
  bool accepted = false;
  std::vector<DropFileInfo> files;
  std::optional<std::string> reason;
  bool operator==(const DropHelloAck&) const = default;
};
struct DropRequestChunk {
  std::string drop_id;
  std::uint32_t file_index = 0;
  std::uint32_t chunk_index = 0;
  bool operator==(const DropRequestChunk&) const = default;
};
struct DropChunkData {
  std::string drop_id;
  std::uint32_t file_index = 0;
  std::uint32_t chunk_index = 0;
  std::vector<std::uint8_t> data;
  bool operator==(const DropChunkData&) const = default;
};
struct DropComplete {
  std::string drop_id;
  bool operator==(const DropComplete&) const = default;
};

// The 14 variants in declaration order; the index is the variant number.
using WireMessage =
    std::variant<Hello, HelloAck, RequestManifest, ManifestResponse, RequestChunkPlan,
                 ChunkPlanResponse, RequestChunk, ChunkData, NotifyTombstone, DropHello,
                 DropHelloAck, DropRequestChunk, DropChunkData, DropComplete>;

// The variant's name ("Hello", ...).
std::string_view wire_message_name(const WireMessage& m);

// Compact JSON: {"Variant":{fields in declaration order}}.
std::string wire_message_to_json(const WireMessage& m);
// Appends to `out` (lets a caller reserve room for a frame header first).
void wire_message_to_json(const WireMessage& m, std::string& out);

// Reads one whole document; throws kavri::Error with the reader's message
// followed by " at line L column C".
WireMessage wire_message_from_json(std::span<const std::uint8_t> json);
WireMessage wire_message_from_json(std::string_view json);

}  // namespace kavri::records
