/*
 * Writes WireMessage variants as externally tagged JSON of the form {"Name":{fields}} and reads
 * them back. wire_message_to_json writes the name kNames gives for m.index(), then std::visit
 * picks the matching write_body overload. read_message reads the single key, turns it into an
 * index with variant_index, and read_variant_value reads the body through read_struct with a
 * per-variant StructShape. kNames order must follow the alternative order of WireMessage, because
 * both wire_message_name and the case numbers in read_variant_value index by it.
 */
#include "engine/records/wire.h"

#include "engine/records/json_reader.h"
#include "engine/records/struct_reader.h"

namespace kavri::records {

namespace {

constexpr std::uint64_t kU32 = 0xffffffffu;

// Position i names alternative i of WireMessage. Reordering either one without the other mislabels
// messages on write and misreads them on read.
constexpr std::array<std::string_view, 14> kNames = {
    "Hello",        "HelloAck",         "RequestManifest", "ManifestResponse", "RequestChunkPlan",
    "ChunkPlanResponse", "RequestChunk", "ChunkData",       "NotifyTombstone",  "DropHello",
    "DropHelloAck", "DropRequestChunk", "DropChunkData",   "DropComplete"};

// This is the full name list shown in the unknown-variant error that variant_index raises.
constexpr std::string_view kUnknownVariantList =
    "one of `Hello`, `HelloAck`, `RequestManifest`, `ManifestResponse`, `RequestChunkPlan`, "
    "`ChunkPlanResponse`, `RequestChunk`, `ChunkData`, `NotifyTombstone`, `DropHello`, "
    "`DropHelloAck`, `DropRequestChunk`, `DropChunkData`, `DropComplete`";

// Appends "key": to `out`, with a comma before every key but the first.
class Fields {
 public:
  // The constructor opens the object, and close() must be called after the last key to end it.
  explicit Fields(std::string& out) : out_(out) { out_.push_back('{'); }
  // The buffer is returned so each value writer can be applied directly to the result of key().
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_key(name, out_);
    return out_;
  }
  void close() { out_.push_back('}'); }

 private:
  std::string& out_;
  bool first_ = true;
};

// An absent optional is written as JSON null rather than omitting the key.
void write_optional_string(const std::optional<std::string>& v, std::string& out) {
  if (v)
    write_string(*v, out);
  else
    out += "null";
}

template <class T, class WriteOne>
void write_list(const std::vector<T>& list, std::string& out, WriteOne&& write_one) {
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    write_one(list[i], out);
  }
  out.push_back(']');
}

// Each write_body writes its fields in the same order as the field list in the matching case of
// read_variant_value.
void write_body(const Hello& m, std::string& out) {
  Fields f(out);
  write_string(m.node_id, f.key("node_id"));
  write_string(m.folder_id, f.key("folder_id"));
  write_string(m.auth_token, f.key("auth_token"));
  f.close();
}
void write_body(const HelloAck& m, std::string& out) {
  Fields f(out);
  write_bool(m.accepted, f.key("accepted"));
  // reason is always written, as null when there is none.
  write_optional_string(m.reason, f.key("reason"));
  f.close();
}
void write_body(const RequestManifest& m, std::string& out) {
  Fields f(out);
  write_string(m.folder_id, f.key("folder_id"));
  f.close();
}
void write_body(const ManifestResponse& m, std::string& out) {
  Fields f(out);
  write_string(m.folder_id, f.key("folder_id"));
  // Files and tombstones are written as JSON arrays of objects, and an empty vector gives [].
  write_list(m.files, f.key("files"), tracked_file_to_json);
  write_list(m.tombstones, f.key("tombstones"), tombstone_to_json);
  f.close();
}
void write_body(const RequestChunkPlan& m, std::string& out) {
  Fields f(out);
  write_string(m.folder_id, f.key("folder_id"));
  write_string(m.relative_path, f.key("relative_path"));
  f.close();
}
void write_body(const ChunkPlanResponse& m, std::string& out) {
  Fields f(out);
  // The key is written first, then either the manifest object or null.
  std::string& o = f.key("manifest");
  if (m.manifest)
    file_manifest_to_json(*m.manifest, o);
  else
    o += "null";
  f.close();
}
void write_body(const RequestChunk& m, std::string& out) {
  Fields f(out);
  write_string(m.folder_id, f.key("folder_id"));
  write_string(m.relative_path, f.key("relative_path"));
  write_u64(m.chunk_index, f.key("chunk_index"));
  f.close();
}
void write_body(const ChunkData& m, std::string& out) {
  Fields f(out);
  write_string(m.folder_id, f.key("folder_id"));
  write_string(m.relative_path, f.key("relative_path"));
  write_u64(m.chunk_index, f.key("chunk_index"));
  // data is written as a list of byte values by write_byte_list.
  write_byte_list(m.data.data(), m.data.size(), f.key("data"));
  f.close();
}
void write_body(const NotifyTombstone& m, std::string& out) {
  Fields f(out);
  tombstone_to_json(m.tombstone, f.key("tombstone"));
  f.close();
}
void write_body(const DropHello& m, std::string& out) {
  Fields f(out);
  write_string(m.drop_id, f.key("drop_id"));
  write_string(m.auth_token, f.key("auth_token"));
  write_string(m.pin_code, f.key("pin_code"));
  f.close();
}
void write_body(const DropHelloAck& m, std::string& out) {
  Fields f(out);
  write_bool(m.accepted, f.key("accepted"));
  write_list(m.files, f.key("files"), drop_file_info_to_json);
  // As in HelloAck, reason is written as null when it is absent.
  write_optional_string(m.reason, f.key("reason"));
  f.close();
}
void write_body(const DropRequestChunk& m, std::string& out) {
  Fields f(out);
  write_string(m.drop_id, f.key("drop_id"));
  write_u64(m.file_index, f.key("file_index"));
  write_u64(m.chunk_index, f.key("chunk_index"));
  f.close();
}
void write_body(const DropChunkData& m, std::string& out) {
  Fields f(out);
  write_string(m.drop_id, f.key("drop_id"));
  write_u64(m.file_index, f.key("file_index"));
  write_u64(m.chunk_index, f.key("chunk_index"));
  write_byte_list(m.data.data(), m.data.size(), f.key("data"));
  f.close();
}
void write_body(const DropComplete& m, std::string& out) {
  Fields f(out);
  write_string(m.drop_id, f.key("drop_id"));
  f.close();
}

// ---- reading ----

template <std::size_t N>
detail::StructShape<N> variant_shape(std::string_view object_text, std::string_view array_text,
                                     std::array<std::string_view, N> fields, std::uint32_t optional = 0) {
  // Lets each case build its shape with the field count taken from the template argument.
  return {object_text, array_text, fields, optional};
}

std::optional<std::string> read_optional_string(JsonReader& in) {
  // A JSON null means no reason. Where the mask makes the key optional, leaving it out also leaves
  // the optional empty.
  if (in.read_null_if_present()) return std::nullopt;
  return in.read_string();
}

// Values above 2^32-1 are refused by the reader with the type name "u32" in the message.
std::uint32_t read_u32(JsonReader& in) { return static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); }

// variant is an index that variant_index has already checked against kNames, so 13 (DropComplete)
// reaches the default case.
WireMessage read_variant_value(JsonReader& in, std::size_t variant) {
  switch (variant) {
    case 0: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::Hello", "struct variant WireMessage::Hello with 3 elements",
          {"node_id", "folder_id", "auth_token"});
      Hello m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.node_id = in.read_string();
        if (i == 1) m.folder_id = in.read_string();
        if (i == 2) m.auth_token = in.read_string();
      });
      return m;
    }
    case 1: {
      // Mask 0b10 makes field 1 (reason) optional, while accepted stays required.
      static const auto kShape = variant_shape<2>(
          "struct variant WireMessage::HelloAck", "struct variant WireMessage::HelloAck with 2 elements",
          {"accepted", "reason"}, 0b10);
      HelloAck m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.accepted = in.read_bool();
        if (i == 1) m.reason = read_optional_string(in);
      });
      return m;
    }
    case 2: {
      static const auto kShape = variant_shape<1>(
          "struct variant WireMessage::RequestManifest",
          "struct variant WireMessage::RequestManifest with 1 element", {"folder_id"});
      RequestManifest m;
      // With one field, the index passed in can only be 0.
      detail::read_struct(in, kShape, [&](std::size_t) { m.folder_id = in.read_string(); });
      return m;
    }
    case 3: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::ManifestResponse",
          "struct variant WireMessage::ManifestResponse with 3 elements",
          {"folder_id", "files", "tombstones"});
      ManifestResponse m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.folder_id = in.read_string();
        if (i == 1) detail::read_list(in, m.files, read_tracked_file_fields);
        if (i == 2) detail::read_list(in, m.tombstones, read_tombstone_fields);
      });
      return m;
    }
    case 4: {
      static const auto kShape = variant_shape<2>(
          "struct variant WireMessage::RequestChunkPlan",
          "struct variant WireMessage::RequestChunkPlan with 2 elements", {"folder_id", "relative_path"});
      RequestChunkPlan m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.folder_id = in.read_string();
        if (i == 1) m.relative_path = in.read_string();
      });
      return m;
    }
    case 5: {
      static const auto kShape = variant_shape<1>(
          "struct variant WireMessage::ChunkPlanResponse",
          "struct variant WireMessage::ChunkPlanResponse with 1 element", {"manifest"}, 0b1);
      ChunkPlanResponse m;
      detail::read_struct(in, kShape, [&](std::size_t) {
        // A null clears the manifest. Any other value is read as a manifest in object or array
        // form.
        if (in.read_null_if_present())
          m.manifest.reset();
        else
          m.manifest = read_file_manifest_fields(in);
      });
      return m;
    }
    case 6: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::RequestChunk",
          "struct variant WireMessage::RequestChunk with 3 elements",
          {"folder_id", "relative_path", "chunk_index"});
      RequestChunk m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.folder_id = in.read_string();
        if (i == 1) m.relative_path = in.read_string();
        // chunk_index is limited to 32 bits here, although the writer emits it with write_u64.
        if (i == 2) m.chunk_index = read_u32(in);
      });
      return m;
    }
    case 7: {
      static const auto kShape = variant_shape<4>(
          "struct variant WireMessage::ChunkData", "struct variant WireMessage::ChunkData with 4 elements",
          {"folder_id", "relative_path", "chunk_index", "data"});
      ChunkData m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.folder_id = in.read_string();
        if (i == 1) m.relative_path = in.read_string();
        if (i == 2) m.chunk_index = read_u32(in);
        // The byte list is read straight into m.data.
        if (i == 3) in.read_byte_list(m.data);
      });
      return m;
    }
    case 8: {
      static const auto kShape = variant_shape<1>(
          "struct variant WireMessage::NotifyTombstone",
          "struct variant WireMessage::NotifyTombstone with 1 element", {"tombstone"});
      NotifyTombstone m;
      detail::read_struct(in, kShape, [&](std::size_t) { m.tombstone = read_tombstone_fields(in); });
      return m;
    }
    case 9: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::DropHello", "struct variant WireMessage::DropHello with 3 elements",
          {"drop_id", "auth_token", "pin_code"});
      DropHello m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.drop_id = in.read_string();
        if (i == 1) m.auth_token = in.read_string();
        if (i == 2) m.pin_code = in.read_string();
      });
      return m;
    }
    case 10: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::DropHelloAck",
          "struct variant WireMessage::DropHelloAck with 3 elements", {"accepted", "files", "reason"},
          0b100);
      DropHelloAck m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.accepted = in.read_bool();
        if (i == 1) detail::read_list(in, m.files, read_drop_file_info_fields);
        if (i == 2) m.reason = read_optional_string(in);
      });
      return m;
    }
    case 11: {
      static const auto kShape = variant_shape<3>(
          "struct variant WireMessage::DropRequestChunk",
          "struct variant WireMessage::DropRequestChunk with 3 elements",
          {"drop_id", "file_index", "chunk_index"});
      DropRequestChunk m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.drop_id = in.read_string();
        // file_index and chunk_index are each limited to 32 bits.
        if (i == 1) m.file_index = read_u32(in);
        if (i == 2) m.chunk_index = read_u32(in);
      });
      return m;
    }
    case 12: {
      static const auto kShape = variant_shape<4>(
          "struct variant WireMessage::DropChunkData",
          "struct variant WireMessage::DropChunkData with 4 elements",
          {"drop_id", "file_index", "chunk_index", "data"});
      DropChunkData m;
      detail::read_struct(in, kShape, [&](std::size_t i) {
        if (i == 0) m.drop_id = in.read_string();
        if (i == 1) m.file_index = read_u32(in);
        if (i == 2) m.chunk_index = read_u32(in);
        if (i == 3) in.read_byte_list(m.data);
      });
      return m;
    }
    // Index 13 is the only index that reaches this case.
    default: {
      static const auto kShape = variant_shape<1>(
          "struct variant WireMessage::DropComplete",
          "struct variant WireMessage::DropComplete with 1 element", {"drop_id"});
      DropComplete m;
      detail::read_struct(in, kShape, [&](std::size_t) { m.drop_id = in.read_string(); });
      return m;
    }
  }
}

// A linear search over the 14 names. On no match, in.fail raises the reader's error with the full
// expected list, so control does not fall off the end.
std::size_t variant_index(JsonReader& in, const std::string& name) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == name) return i;
  in.fail("unknown variant `" + name + "`, expected " + std::string(kUnknownVariantList));
}

WireMessage read_message(JsonReader& in) {
  int c = in.peek_ws();
  if (c < 0) in.fail_peek("EOF while parsing a value");
  if (c == '"') {
    // A bare name is a variant without fields; every variant has fields.
    variant_index(in, in.parse_string());
    in.fail("invalid type: unit variant, expected struct variant");
  }
  if (c != '{') in.fail_peek("expected value");
  in.enter();
  in.eat();
  // The object must hold exactly one key, the variant name. An empty object is refused here.
  c = in.peek_ws();
  if (c < 0) in.fail_peek("EOF while parsing an object");
  if (c == '}') in.fail_peek("expected value");
  if (c != '"') in.fail_peek("key must be a string");
  std::size_t variant = variant_index(in, in.parse_string());
  in.expect_colon();
  WireMessage m = read_variant_value(in, variant);
  // This leave() pairs with the enter() above, before the closing brace is checked.
  in.leave();
  c = in.peek_ws();
  // A second key is refused, so {"Hello":{...},"x":1} fails with "expected value" at the comma.
  if (c == '}') {
    in.eat();
    return m;
  }
  if (c < 0) in.fail("EOF while parsing an object");
  in.fail("expected value");
}

}  // namespace

// The name comes from the variant's index in kNames.
std::string_view wire_message_name(const WireMessage& m) { return kNames[m.index()]; }

void wire_message_to_json(const WireMessage& m, std::string& out) {
  // The name is written between quotes without escaping, since every entry in kNames is plain
  // ASCII letters.
  out += "{\"";
  out.append(wire_message_name(m));
  out += "\":";
  std::visit([&](const auto& body) { write_body(body, out); }, m);
  out.push_back('}');
}

std::string wire_message_to_json(const WireMessage& m) {
  std::string out;
  wire_message_to_json(m, out);
  return out;
}

WireMessage wire_message_from_json(std::span<const std::uint8_t> json) {
  // The whole input must be one message followed only by white space.
  return detail::read_document(json, read_message);
}

WireMessage wire_message_from_json(std::string_view json) {
  // The bytes of the string are viewed in place and read through the span overload.
  return wire_message_from_json(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

}  // namespace kavri::records
