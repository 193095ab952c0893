/*
 * Writes the record types (TrackedFile, Tombstone, ChunkInfo, FileManifest, DropFileInfo) as
 * compact JSON into a caller's std::string, and reads them back through JsonReader. Writers add no
 * white space and emit members in a fixed order. Hashes and byte buffers become arrays of decimal
 * numbers, made by a table-driven loop or, when detail::byte_list_stages reports the AVX-512
 * stage, by a sixteen-bytes-at-a-time vector encoder. Readers take each value from the JsonReader,
 * whose fail methods do not return. Enums accept a bare string or a one-member object whose value
 * is null; structs go through detail::read_struct with a shape and a callback that fills fields by
 * index.
 */
#include "engine/records/records.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "engine/records/json_reader.h"
#include "engine/records/struct_reader.h"

namespace kavri::records {

namespace {

// "0," .. "255," packed four bytes per entry with the length of the digits.
struct ByteTable {
  // Each entry holds the digits followed by commas filling the rest of its four bytes, e.g. 7 is
  // "7,,," and 42 is "42,,", so a fixed four-byte copy always puts a comma right after the digits.
  char text[256][4];
  // Digit count, 1 to 3; the writer advances len + 1 so exactly one comma is kept.
  std::uint8_t len[256];
  ByteTable() {
    for (int v = 0; v < 256; ++v) {
      auto r = std::to_chars(text[v], text[v] + 4, v);
      len[v] = static_cast<std::uint8_t>(r.ptr - text[v]);
      for (char* p = r.ptr; p < text[v] + 4; ++p) *p = ',';
    }
  }
};
// Built once during static initialization and only read afterwards.
const ByteTable kBytes;

}  // namespace

// Appends `"name":` with the name copied unescaped, so it must hold no quote, backslash or control
// byte; every caller here passes a fixed field name.
void write_key(std::string_view name, std::string& out) {
  out.push_back('"');
  out.append(name);
  out += "\":";
}

std::string_view sync_mode_name(SyncMode mode) {
  switch (mode) {
    case SyncMode::TwoWay: return "TwoWay";
    case SyncMode::CameraBackup: return "CameraBackup";
    case SyncMode::Archive: return "Archive";
  }
  // Values outside the three enumerators fall out of the switch and are named "TwoWay".
  return "TwoWay";
}

std::string_view access_mode_name(AccessMode mode) {
  // Any value other than ReadOnly is named "ReadWrite".
  return mode == AccessMode::ReadOnly ? "ReadOnly" : "ReadWrite";
}

// Escapes only the quote, the backslash and bytes below 0x20; runs needing no escape, including
// every byte from 0x80 up, are appended in one call from `start`, with no UTF-8 check.
void write_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(start, i - start));
    start = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // Appends the tail after the last escaped byte, or the whole text when nothing was escaped.
  out.append(text.substr(start));
  out.push_back('"');
}

void write_u64(std::uint64_t v, std::string& out) {
  // The largest uint64_t has 20 digits, so 24 bytes always suffice.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void write_bool(bool v, std::string& out) { out += v ? "true" : "false"; }

namespace {

// Writes "v," for each byte; returns the end of what was written.
char* encode_bytes_plain(const std::uint8_t* data, std::size_t size, char* p) {
  // Every copy is four bytes even for one- and two-digit values, so up to 3 bytes past the
  // returned end are overwritten; the caller's buffer has room for that.
  for (std::size_t i = 0; i < size; ++i) {
    std::uint8_t b = data[i];
    std::memcpy(p, kBytes.text[b], 4);  // digits and commas
    // e.g. 42 copies "42,," and advances 3, so the next value overwrites the extra comma.
    p += kBytes.len[b] + 1;
  }
  return p;
}

#if defined(__x86_64__) || defined(__i386__)
// GCC 12 reports the deliberately undefined pass-through operand inside its
// own AVX-512 intrinsics as maybe uninitialized.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Sixteen bytes at a time: each byte becomes a four-byte slot "hto,"
// (hundreds, tens, ones, comma), and byte compression drops the leading
// digits a value does not have. May store up to 64 bytes past the end of
// what it writes.
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,popcnt"))) char* encode_bytes_avx512(
    const std::uint8_t* data, std::size_t size, char* p) {
  const __m512i k41 = _mm512_set1_epi32(41), k205 = _mm512_set1_epi32(205), k10 = _mm512_set1_epi32(10);
  // Added lane-wise, this turns digit values 0-9 into ASCII digits and sets the fourth byte to the
  // comma; no byte sum can carry into its neighbour.
  const __m512i ascii = _mm512_set1_epi32(0x2c303030);  // '0', '0', '0', ','
  const __m512i thresholds = _mm512_set1_epi32(0x00000a64);  // keep hundreds from 100, tens from 10
  // shuffle_epi8 works within each 128-bit lane, so this copies the low byte of each 32-bit
  // element into all four of its bytes, letting every slot byte be compared with that element's
  // value.
  const __m512i spread = _mm512_set4_epi32(0x0c0c0c0c, 0x08080808, 0x04040404, 0x00000000);
  std::size_t i = 0;
  for (; i + 16 <= size; i += 16) {
    const __m512i v = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)));
    // v / 100 and v / 10 by multiply and shift (exact for v < 256; the
    // products fit the low 16 bits of each lane).
    const __m512i h = _mm512_srli_epi32(_mm512_mullo_epi16(v, k41), 12);
    const __m512i q = _mm512_srli_epi32(_mm512_mullo_epi16(v, k205), 11);
    // Worked example for v = 255: h = 10455 >> 12 = 2, q = 52275 >> 11 = 25, t = 25 - 20 = 5, o =
    // 255 - 250 = 5, giving slot bytes "255,".
    const __m512i t = _mm512_sub_epi32(q, _mm512_mullo_epi16(h, k10));
    const __m512i o = _mm512_sub_epi32(v, _mm512_mullo_epi16(q, k10));
    const __m512i slots = _mm512_add_epi32(
        _mm512_or_si512(_mm512_or_si512(h, _mm512_slli_epi32(t, 8)), _mm512_slli_epi32(o, 16)), ascii);
    // A slot's hundreds byte is kept when v >= 100, its tens byte when v >= 10, and the ones and
    // comma bytes always (threshold 0); e.g. 7 keeps "7," and 42 keeps "42,".
    const __mmask64 keep = _mm512_cmpge_epu8_mask(_mm512_shuffle_epi8(v, spread), thresholds);
    // Compression packs kept bytes to the front and zeroes the rest, yet all 64 bytes are stored;
    // the next store, at the advanced p, overwrites the excess.
    _mm512_storeu_si512(p, _mm512_maskz_compress_epi8(keep, slots));
    // p advances by exactly the number of kept bytes.
    p += _mm_popcnt_u64(keep);
  }
  // The remaining 0 to 15 bytes go through the table loop.
  return encode_bytes_plain(data + i, size - i, p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void write_byte_list(const std::uint8_t* data, std::size_t size, std::string& out) {
  // An empty list is handled apart because the general path turns the last character into ']',
  // which here would overwrite the '['.
  if (size == 0) {
    out += "[]";
    return;
  }
  // Encoded a block at a time into a small buffer that stays in the cache,
  // and appended from there: the text is written once, never zero-filled
  // first.
  constexpr std::size_t kBlock = 4096;
  // A 4096-byte block encodes to at most 16384 characters; the extra 64 bytes take the vector
  // store that runs past the written end.
  char buf[kBlock * 4 + 64];
  // Reserves the worst case, four characters per byte plus two brackets, so the appends below do
  // not reallocate.
  out.reserve(out.size() + 2 + size * 4);
  out.push_back('[');
#if defined(__x86_64__) || defined(__i386__)
  // The stage is chosen once per call, not per block.
  const bool wide = (detail::byte_list_stages() & detail::kByteListAvx512) != 0;
#endif
  for (std::size_t i = 0; i < size; i += kBlock) {
    const std::size_t n = std::min(kBlock, size - i);
    char* end;
#if defined(__x86_64__) || defined(__i386__)
    if (wide)
      end = encode_bytes_avx512(data + i, n, buf);
    else
#endif
      end = encode_bytes_plain(data + i, n, buf);
    // Only characters up to `end` are appended; whatever was stored past it is dropped.
    out.append(buf, end);
  }
  // Every value was written with a trailing comma, and the last one becomes the closing bracket,
  // e.g. bytes {1, 20} give "[1,20]".
  out.back() = ']';
}

// Written as a plain byte list; read_hash on the reading side requires exactly 32 elements.
void write_hash(const Hash& h, std::string& out) { write_byte_list(h.data(), h.size(), out); }

void write_socket_address(const SocketAddress& a, std::string& out) {
  write_string(a.to_string(), out);
}

void sync_mode_to_json(SyncMode v, std::string& out) { write_string(sync_mode_name(v), out); }
void access_mode_to_json(AccessMode v, std::string& out) { write_string(access_mode_name(v), out); }

// Member order here matches the field order of read_tracked_file_fields's shape; the other writers
// likewise follow their reader shapes.
void tracked_file_to_json(const TrackedFile& v, std::string& out) {
  out.push_back('{');
  write_key("relative_path", out);
  write_string(v.relative_path, out);
  out.push_back(',');
  write_key("content_hash", out);
  write_hash(v.content_hash, out);
  out.push_back(',');
  write_key("file_size", out);
  write_u64(v.file_size, out);
  out.push_back(',');
  write_key("mtime_ns", out);
  write_u64(v.mtime_ns, out);
  out.push_back(',');
  write_key("is_directory", out);
  write_bool(v.is_directory, out);
  out.push_back(',');
  write_key("sync_status", out);
  write_string(v.sync_status, out);
  out.push_back('}');
}

void tombstone_to_json(const Tombstone& v, std::string& out) {
  out.push_back('{');
  write_key("folder_id", out);
  write_string(v.folder_id, out);
  out.push_back(',');
  write_key("relative_path", out);
  write_string(v.relative_path, out);
  out.push_back(',');
  write_key("deleted_hash", out);
  write_hash(v.deleted_hash, out);
  out.push_back(',');
  write_key("deleted_at", out);
  write_u64(v.deleted_at, out);
  out.push_back(',');
  write_key("deleted_by_node", out);
  write_string(v.deleted_by_node, out);
  out.push_back('}');
}

void chunk_info_to_json(const ChunkInfo& v, std::string& out) {
  out.push_back('{');
  write_key("index", out);
  write_u64(v.index, out);
  out.push_back(',');
  write_key("offset", out);
  write_u64(v.offset, out);
  out.push_back(',');
  write_key("length", out);
  write_u64(v.length, out);
  out.push_back(',');
  write_key("hash", out);
  write_hash(v.hash, out);
  out.push_back('}');
}

void file_manifest_to_json(const FileManifest& v, std::string& out) {
  out.push_back('{');
  write_key("relative_path", out);
  write_string(v.relative_path, out);
  out.push_back(',');
  write_key("total_size", out);
  write_u64(v.total_size, out);
  out.push_back(',');
  write_key("file_hash", out);
  write_hash(v.file_hash, out);
  out.push_back(',');
  write_key("chunk_size", out);
  write_u64(v.chunk_size, out);
  out.push_back(',');
  write_key("chunks", out);
  // Chunks are written as an array of objects with commas between them; an empty vector gives
  // "[]".
  out.push_back('[');
  for (std::size_t i = 0; i < v.chunks.size(); ++i) {
    if (i) out.push_back(',');
    chunk_info_to_json(v.chunks[i], out);
  }
  out += "]}";
}

void drop_file_info_to_json(const DropFileInfo& v, std::string& out) {
  out.push_back('{');
  write_key("name", out);
  write_string(v.name, out);
  out.push_back(',');
  write_key("size", out);
  write_u64(v.size, out);
  out.push_back(',');
  write_key("blake3_hash", out);
  write_string(v.blake3_hash, out);
  out.push_back(',');
  write_key("chunk_count", out);
  write_u64(v.chunk_count, out);
  out.push_back('}');
}

// ---- readers ----

namespace {
constexpr std::uint64_t kU32 = 0xffffffffu;
constexpr std::uint64_t kU64 = ~std::uint64_t{0};

template <class Enum, std::size_t N>
Enum read_unit_enum(JsonReader& in, const std::array<std::string_view, N>& names,
                    std::string_view one_of) {
  // Maps a name to the enum by its position in `names`, so names must list the variants in enum
  // order; fail does not return, so Enum is the lambda's only return type.
  auto lookup = [&](const std::string& name) {
    for (std::size_t i = 0; i < N; ++i)
      if (names[i] == name) return static_cast<Enum>(i);
    in.fail("unknown variant `" + name + "`, expected " + std::string(one_of));
  };
  int c = in.peek_ws();
  // Bare string form, e.g. "Archive".
  if (c == '"') return lookup(in.parse_string());
  if (c < 0) in.fail_peek("EOF while parsing a value");
  if (c != '{') in.fail_peek("expected value");
  // The object form spends one nesting level, charged before the '{' is consumed so a limit
  // error's position includes the brace.
  in.enter();
  in.eat();
  c = in.peek_ws();
  if (c < 0) in.fail_peek("EOF while parsing an object");
  // An empty object is reported as "expected value".
  if (c == '}') in.fail_peek("expected value");
  if (c != '"') in.fail_peek("key must be a string");
  Enum v = lookup(in.parse_string());
  in.expect_colon();
  // The object's single value must be null, e.g. {"ReadOnly":null}.
  in.read_unit();
  // The nesting level is returned before the closing brace is checked.
  in.leave();
  c = in.peek_ws();
  if (c == '}') {
    in.eat();
    return v;
  }
  // Anything else after the one member, such as the comma before a second member, fails at the
  // position before that byte.
  if (c < 0) in.fail("EOF while parsing an object");
  in.fail("expected value");
}

}  // namespace

SyncMode read_sync_mode(JsonReader& in) {
  static constexpr std::array<std::string_view, 3> kNames = {"TwoWay", "CameraBackup", "Archive"};
  return read_unit_enum<SyncMode>(in, kNames, "one of `TwoWay`, `CameraBackup`, `Archive`");
}

AccessMode read_access_mode(JsonReader& in) {
  static constexpr std::array<std::string_view, 2> kNames = {"ReadWrite", "ReadOnly"};
  return read_unit_enum<AccessMode>(in, kNames, "`ReadWrite` or `ReadOnly`");
}

Hash read_hash(JsonReader& in) {
  Hash h;
  in.read_hash(h);
  return h;
}

std::vector<std::uint8_t> read_byte_list(JsonReader& in) {
  std::vector<std::uint8_t> v;
  in.read_byte_list(v);
  return v;
}

SocketAddress read_socket_address(JsonReader& in) {
  // Reading the string first means a wrong JSON type reports "expected socket address"; text that
  // does not parse fails after the string has been consumed.
  std::string text = in.read_string("socket address");
  auto a = SocketAddress::parse(text);
  if (!a) in.fail("invalid socket address syntax");
  return *a;
}

TrackedFile read_tracked_file_fields(JsonReader& in) {
  // The shape carries the struct's names for error messages and its field names; each case in the
  // callback reads the field at the same position in that list, so the two must stay in step.
  static const detail::StructShape<6> kShape{
      "struct TrackedFile", "struct TrackedFile with 6 elements",
      {"relative_path", "content_hash", "file_size", "mtime_ns", "is_directory", "sync_status"}};
  TrackedFile v;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      case 0: v.relative_path = in.read_string(); break;
      case 1: in.read_hash(v.content_hash); break;
      case 2: v.file_size = in.read_unsigned(kU64, "u64"); break;
      case 3: v.mtime_ns = in.read_unsigned(kU64, "u64"); break;
      case 4: v.is_directory = in.read_bool(); break;
      case 5: v.sync_status = in.read_string(); break;
    }
  });
  return v;
}

Tombstone read_tombstone_fields(JsonReader& in) {
  static const detail::StructShape<5> kShape{
      "struct Tombstone", "struct Tombstone with 5 elements",
      {"folder_id", "relative_path", "deleted_hash", "deleted_at", "deleted_by_node"}};
  Tombstone v;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      case 0: v.folder_id = in.read_string(); break;
      case 1: v.relative_path = in.read_string(); break;
      case 2: in.read_hash(v.deleted_hash); break;
      case 3: v.deleted_at = in.read_unsigned(kU64, "u64"); break;
      case 4: v.deleted_by_node = in.read_string(); break;
    }
  });
  return v;
}

ChunkInfo read_chunk_info_fields(JsonReader& in) {
  static const detail::StructShape<4> kShape{
      "struct ChunkInfo", "struct ChunkInfo with 4 elements", {"index", "offset", "length", "hash"}};
  ChunkInfo v;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      // The limit kU32 and the name "u32" are passed to read_unsigned before the value is narrowed
      // to 32 bits.
      case 0: v.index = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); break;
      case 1: v.offset = in.read_unsigned(kU64, "u64"); break;
      case 2: v.length = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); break;
      case 3: in.read_hash(v.hash); break;
    }
  });
  return v;
}

FileManifest read_file_manifest_fields(JsonReader& in) {
  static const detail::StructShape<5> kShape{
      "struct FileManifest", "struct FileManifest with 5 elements",
      {"relative_path", "total_size", "file_hash", "chunk_size", "chunks"}};
  FileManifest v;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      case 0: v.relative_path = in.read_string(); break;
      case 1: v.total_size = in.read_unsigned(kU64, "u64"); break;
      case 2: in.read_hash(v.file_hash); break;
      case 3: v.chunk_size = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); break;
      // Each element of the chunks array is read with the ChunkInfo reader, which brings its own
      // shape and callback.
      case 4: detail::read_list(in, v.chunks, read_chunk_info_fields); break;
    }
  });
  return v;
}

DropFileInfo read_drop_file_info_fields(JsonReader& in) {
  static const detail::StructShape<4> kShape{
      "struct DropFileInfo", "struct DropFileInfo with 4 elements",
      {"name", "size", "blake3_hash", "chunk_count"}};
  DropFileInfo v;
  detail::read_struct(in, kShape, [&](std::size_t i) {
    switch (i) {
      case 0: v.name = in.read_string(); break;
      case 1: v.size = in.read_unsigned(kU64, "u64"); break;
      // blake3_hash is a JSON string here, not a byte-list Hash, matching drop_file_info_to_json.
      case 2: v.blake3_hash = in.read_string(); break;
      case 3: v.chunk_count = static_cast<std::uint32_t>(in.read_unsigned(kU32, "u32")); break;
    }
  });
  return v;
}

}  // namespace kavri::records
