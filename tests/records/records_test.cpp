// Record writers and readers: field order, compact output, both read forms,
// and the exact reader errors.
#include <gtest/gtest.h>

#include <random>

#include "engine/records/json_reader.h"
#include "engine/records/records.h"
#include "tests/records/helpers.h"

namespace kavri::records {
namespace {

using testing::at_end_of;
using testing::bytes;
using testing::read_error;

// Builds the text of a 32-element byte array of zeros, which is how a value-initialised `{}` hash
// is written; the ternary puts a comma before every element but the first, giving "[0,0,…,0]" with
// 31 commas.
std::string zeros_hash_json() {
  std::string s = "[";
  for (int i = 0; i < 32; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// Each field is chosen to stress the writer and reader: the path holds a quote and a backslash
// that must be escaped, the hash bytes run 0, 8, …, 248 (31 × 8 still fits a byte), file_size is
// the largest u64, and mtime_ns is above 2^53, so a reader that went through a double would lose
// its low digits.
TrackedFile sample_file() {
  TrackedFile f;
  f.relative_path = "dir/a \"q\"\\.txt";
  for (int i = 0; i < 32; ++i) f.content_hash[i] = static_cast<std::uint8_t>(i * 8);
  f.file_size = 18446744073709551615ull;
  f.mtime_ns = 1700000000123456789ull;
  f.is_directory = false;
  f.sync_status = "synced";
  return f;
}

// Unlike read_error, this returns the value read and lets any Error escape, so gtest reports it as
// a failure; expect_end makes trailing text fail too.
template <class T, class Read>
T read_whole(std::string_view json, Read&& read) {
  JsonReader in(bytes(json));
  T v = read(in);
  in.expect_end();
  return v;
}

// The expected text pins the key order (index, offset, length, hash) and shows that no whitespace
// is written. The `{}` hash is written as 32 zeros.
TEST(RecordWriter, ChunkInfoFieldOrderAndCompact) {
  ChunkInfo c{0, 0, 262144, {}};
  std::string out;
  chunk_info_to_json(c, out);
  EXPECT_EQ(out, "{\"index\":0,\"offset\":0,\"length\":262144,\"hash\":" + zeros_hash_json() + "}");
}

TEST(RecordWriter, StringEscapes) {
  std::string out;
  write_string("q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xc3\xa9", out);
  EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\t\\n\\f\\r \\u0001\\u001f / \x7f \xc3\xa9\"");
  out.clear();
  // The length constructor keeps the embedded NUL; built from a plain char pointer, the string
  // would end at it and be empty.
  write_string(std::string("\0", 1), out);
  EXPECT_EQ(out, "\"\\u0000\"");
}

// The byte-list writer's vector stage against the plain one and against
// the text built the obvious way: every length from 0 to 300 (whole vectors
// and every remainder), lengths across the writer's 4096-byte blocks,
// random bytes and the values at the edges of one, two and three digits,
// appended after text already in the output.
TEST(RecordWriter, ByteListStagesWriteTheSameText) {
  // Reference text built one element at a time with std::to_string, with no vector stage involved.
  auto obvious = [](const std::vector<std::uint8_t>& v) {
    std::string s = "[";
    for (std::size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
    return s + "]";
  };
  // These values sit at the edges of one, two and three digits. The index (i*5+n)%9 shifts the
  // pattern with the length, so each length sees a different order; for n=2, indices 2 and 7 give
  // 99 and 199.
  const std::uint8_t edges[] = {0, 9, 10, 99, 100, 255, 1, 199, 200};
  // The fixed seed makes the random inputs the same on every run.
  std::mt19937 rng(5);
  std::vector<std::vector<std::uint8_t>> inputs;
  // Each length from 0 to 300 gets one edge-value vector and one random vector.
  for (std::size_t n = 0; n <= 300; ++n) {
    std::vector<std::uint8_t> e(n), r(n);
    for (std::size_t i = 0; i < n; ++i) {
      e[i] = edges[(i * 5 + n) % std::size(edges)];
      r[i] = static_cast<std::uint8_t>(rng());
    }
    inputs.push_back(std::move(e));
    inputs.push_back(std::move(r));
  }
  // These lengths fall just before, on and after multiples of 4096, plus one that spans three
  // blocks.
  for (std::size_t n : {4095u, 4096u, 4097u, 8191u, 12300u}) {
    std::vector<std::uint8_t> r(n);
    // Per byte, rng()%2 picks either the full byte range or only 0–9, so long inputs mix short and
    // long numbers.
    for (auto& b : r) b = static_cast<std::uint8_t>(rng() % (rng() % 2 ? 256 : 10));
    inputs.push_back(std::move(r));
  }
  // Mask `all` asks for both vector stages; mask 0 forces the plain writer, and both results must
  // equal the reference.
  const unsigned all = detail::kByteListAvx512 | detail::kByteListSsse3;
  for (unsigned mask : {all, 0u}) {
    // The call returns the previous limit, which is restored after the loop so later tests run
    // with it.
    const unsigned before = detail::limit_byte_list_stages_for_testing(mask);
    // The trace shows the requested mask ANDed with byte_list_stages(), so on a CPU without a
    // stage it names only what actually ran.
    SCOPED_TRACE("stages " + std::to_string(mask & detail::byte_list_stages()));
    for (const auto& v : inputs) {
      // The leading "x" checks that the writer appends to the string rather than replacing it.
      std::string out = "x";
      write_byte_list(v.data(), v.size(), out);
      ASSERT_EQ(out, "x" + obvious(v)) << v.size();
    }
    detail::limit_byte_list_stages_for_testing(before);
  }
}

TEST(RecordWriter, ByteListsAndIntegers) {
  std::string out;
  std::uint8_t b[] = {0, 9, 10, 99, 100, 255};
  write_byte_list(b, sizeof b, out);
  EXPECT_EQ(out, "[0,9,10,99,100,255]");
  out.clear();
  // A null pointer with zero length must still give "[]".
  write_byte_list(nullptr, 0, out);
  EXPECT_EQ(out, "[]");
  out.clear();
  write_u64(0, out);
  out += ' ';
  write_u64(18446744073709551615ull, out);
  EXPECT_EQ(out, "0 18446744073709551615");
}

// Each record is written and read back, and operator== must then match on every field.
TEST(RecordWriter, AllRecordsRoundTrip) {
  TrackedFile f = sample_file();
  std::string json;
  tracked_file_to_json(f, json);
  EXPECT_EQ(read_whole<TrackedFile>(json, read_tracked_file_fields), f);

  Tombstone t{"folder", "x/y", f.content_hash, 1234, "local"};
  json.clear();
  tombstone_to_json(t, json);
  // The first 44 bytes run exactly up to the comma after "x/y", which fixes the order of the first
  // two keys.
  EXPECT_EQ(json.substr(0, 44), "{\"folder_id\":\"folder\",\"relative_path\":\"x/y\",");
  EXPECT_EQ(read_whole<Tombstone>(json, read_tombstone_fields), t);

  // The two chunks cover 300000 bytes: 262144 at offset 0 plus 37856 at offset 262144.
  FileManifest m{"big.bin", 300000, f.content_hash, 262144,
                 {{0, 0, 262144, f.content_hash}, {1, 262144, 37856, {}}}};
  json.clear();
  file_manifest_to_json(m, json);
  EXPECT_EQ(read_whole<FileManifest>(json, read_file_manifest_fields), m);
  // A manifest with no chunks writes an empty array and still reads back equal.
  FileManifest empty{"e", 0, {}, 262144, {}};
  json.clear();
  file_manifest_to_json(empty, json);
  EXPECT_NE(json.find("\"chunks\":[]}"), std::string::npos);
  EXPECT_EQ(read_whole<FileManifest>(json, read_file_manifest_fields), empty);

  // The hash here is text, not a byte array, so it is written as a JSON string.
  DropFileInfo d{"photo.jpg", 5, std::string(64, 'a'), 1};
  json.clear();
  drop_file_info_to_json(d, json);
  EXPECT_EQ(json, "{\"name\":\"photo.jpg\",\"size\":5,\"blake3_hash\":\"" + std::string(64, 'a') +
                      "\",\"chunk_count\":1}");
  EXPECT_EQ(read_whole<DropFileInfo>(json, read_drop_file_info_fields), d);
}

// The object form accepts keys in any order, spaces around ':' and ',', and a trailing newline.
// The array form takes the fields by position in declaration order.
TEST(RecordReader, ObjectKeysInAnyOrderAndArrayForm) {
  const std::string h = zeros_hash_json();
  TrackedFile expected{"a", {}, 1, 2, true, "s"};
  std::string reversed = "{ \"sync_status\" : \"s\" , \"is_directory\":true,\"mtime_ns\":2,\"file_size\":1,"
                         "\"content_hash\":" + h + ",\"relative_path\":\"a\"}\n";
  EXPECT_EQ(read_whole<TrackedFile>(reversed, read_tracked_file_fields), expected);
  std::string array = "[\"a\"," + h + ",1,2,true,\"s\"]";
  EXPECT_EQ(read_whole<TrackedFile>(array, read_tracked_file_fields), expected);
  std::string extra = "{\"x\":{\"n\":[1,{\"k\":null}],\"s\":\"\\u00e9\"},\"relative_path\":\"a\",\"content_hash\":" +
                      h + ",\"file_size\":1,\"mtime_ns\":2,\"is_directory\":true,\"sync_status\":\"s\"}";
  EXPECT_EQ(read_whole<TrackedFile>(extra, read_tracked_file_fields), expected);
}

// A column is the 1-based count of bytes read when the error is raised. So "" gives column 0 and
// "{" gives column 1, and the missing-field error comes at 21, the closing brace of its 21-byte
// input.
TEST(RecordReader, StructErrors) {
  const std::string h = zeros_hash_json();
  const std::string five = "[\"a\"," + h + ",1,2,true]";
  const std::string seven = "[\"a\"," + h + ",1,2,true,\"s\",7]";
  const std::string missing = "{\"relative_path\":\"a\"}";
  struct Case {
    std::string json, error;
  } cases[] = {
      {five, "invalid length 5, expected struct TrackedFile with 6 elements" + at_end_of(five, "true]")},
      {seven, "trailing characters" + at_end_of(seven, "\"s\",7")},
      {missing, "missing field `content_hash` at line 1 column 21"},
      {"\"a\"", "invalid type: string \"a\", expected struct TrackedFile at line 1 column 3"},
      {"7", "invalid type: integer `7`, expected struct TrackedFile at line 1 column 1"},
      {"null", "invalid type: null, expected struct TrackedFile at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:1}", "key must be a string at line 1 column 2"},
      {"{\"relative_path\":\"a\",}", "trailing comma at line 1 column 22"},
      {"{\"relative_path\":\"a\" \"b\"}", "expected `,` or `}` at line 1 column 22"},
      {"[\"a\",]", "trailing comma at line 1 column 6"},
      {"[\"a\" 1]", "expected `,` or `]` at line 1 column 6"},
      {"[\"a\"", "EOF while parsing a list at line 1 column 4"},
  };
  // read_error also calls expect_end, so these messages include any failure at the document end.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json, read_tracked_file_fields), c.error) << c.json;
}

TEST(RecordReader, DuplicateFieldPosition) {
  // The error is raised when the second key has been read.
  const std::string dup = "{\"relative_path\":\"a\",\"file_size\":1,\"file_size\":2}";
  // The position is the closing quote of the second "file_size" key, before its value 2 is read.
  EXPECT_EQ(read_error(dup, read_tracked_file_fields),
            "duplicate field `file_size`" + at_end_of(dup, "1,\"file_size\""));
}

TEST(RecordReader, HashErrors) {
  // Builds n elements of 1, with `last` inserted before the closing bracket; hash_of(31, ",256")
  // therefore has 32 elements, the last out of range.
  auto hash_of = [](int n, std::string_view last = "") {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += i ? ",1" : "1";
    return s + std::string(last) + "]";
  };
  const std::string h31 = hash_of(31), h33 = hash_of(33), h256 = hash_of(31, ",256");
  // A short hash array is refused at its closing bracket, which is the last byte.
  EXPECT_EQ(read_error(h31, read_hash), "invalid length 31, expected an array of length 32 at line 1 column " +
                                            std::to_string(h31.size()));
  // In h33 element k starts at column 2k, so the surplus 33rd element is refused at column 66.
  EXPECT_EQ(read_error(h33, read_hash), "trailing characters at line 1 column 66");
  // The out-of-range value is reported at its last digit, one byte before the closing bracket.
  EXPECT_EQ(read_error(h256, read_hash),
            "invalid value: integer `256`, expected u8 at line 1 column " + std::to_string(h256.size() - 1));
  EXPECT_EQ(read_error(hash_of(32), read_hash), "");
  // Type errors for a whole map, like those for a sequence below, report column 0.
  EXPECT_EQ(read_error("{}", read_hash), "invalid type: map, expected an array of length 32 at line 1 column 0");
}

TEST(RecordReader, IntegerStrictness) {
  // read_unsigned takes the largest value allowed and the type name it uses in messages.
  auto u64 = [](JsonReader& in) { return in.read_unsigned(~std::uint64_t{0}, "u64"); };
  auto u32 = [](JsonReader& in) { return in.read_unsigned(0xffffffffu, "u32"); };
  struct Case {
    // "-0", any exponent and anything above the u64 maximum are reported as floating point, shown
    // in their rounded float form. Leading zeros are refused, and surrounding whitespace is
    // accepted.
    std::string json, error;
  } cases[] = {
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected u64 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"18446744073709551616",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"1e400", "number out of range at line 1 column 5"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected u64 at line 1 column 0"},
      {"18446744073709551615", ""},
      {" 0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json, u64), c.error) << c.json;
  // u32 accepts 4294967295 and refuses one more.
  EXPECT_EQ(read_error("4294967296", u32),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(read_error("4294967295", u32), "");
}

TEST(RecordReader, StringStrictness) {
  auto str = [](JsonReader& in) { return in.read_string(); };
  struct Case {
    std::string json, error;
  } cases[] = {
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a", "EOF while parsing a string at line 1 column 2"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json, str), c.error) << c.json;

  // The surrogate pair becomes one four-byte UTF-8 character, and "\/" unescapes to '/'.
  JsonReader in(bytes("\"\\ud83d\\ude00 \\u00e9 \\/ \\\" \\n\""));
  EXPECT_EQ(in.read_string(), "\xf0\x9f\x98\x80 \xc3\xa9 / \" \n");
}

TEST(RecordReader, Enums) {
  // A unit variant reads either as a bare string or as a one-key object whose value is null.
  EXPECT_EQ(read_whole<SyncMode>("\"Archive\"", read_sync_mode), SyncMode::Archive);
  EXPECT_EQ(read_whole<SyncMode>("{ \"Archive\" : null }", read_sync_mode), SyncMode::Archive);
  EXPECT_EQ(read_whole<SyncMode>("\"TwoWay\"", read_sync_mode), SyncMode::TwoWay);
  EXPECT_EQ(read_whole<AccessMode>("\"ReadOnly\"", read_access_mode), AccessMode::ReadOnly);
  struct Case {
    std::string json, error;
  } cases[] = {
      {"\"archive\"",
       "unknown variant `archive`, expected one of `TwoWay`, `CameraBackup`, `Archive` at line 1 column 9"},
      {"\" Archive\"",
       "unknown variant ` Archive`, expected one of `TwoWay`, `CameraBackup`, `Archive` at line 1 column 10"},
      {"{}", "expected value at line 1 column 2"},
      {"{\"Archive\":1}", "invalid type: integer `1`, expected unit at line 1 column 12"},
      {"{\"Archive\":null,\"TwoWay\":null}", "expected value at line 1 column 15"},
      {"3", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.json, read_sync_mode), c.error) << c.json;
  EXPECT_EQ(read_error("\"x\"", read_access_mode),
            "unknown variant `x`, expected `ReadWrite` or `ReadOnly` at line 1 column 3");
}

// The reader puts no length or content rule on blake3_hash; even an empty string is kept.
TEST(RecordReader, DropFileInfoTakesAnyHashText) {
  auto d = read_whole<DropFileInfo>("{\"name\":\"n\",\"size\":0,\"blake3_hash\":\"\",\"chunk_count\":1}",
                                    read_drop_file_info_fields);
  EXPECT_EQ(d.blake3_hash, "");
}

TEST(SocketAddressText, ParseAndFormat) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"127.0.0.1:0", true, "127.0.0.1:0"},
      {"10.213.0.1:65535", true, "10.213.0.1:65535"},
      {"[::1]:80", true, "[::1]:80"},
      {"[2001:DB8:0:0:1:0:0:1]:9", true, "[2001:db8::1:0:0:1]:9"},
      {"[fe80::1%2]:9", true, "[fe80::1%2]:9"},
      {"[::ffff:1.2.3.4]:5", true, "[::ffff:1.2.3.4]:5"},
      {"127.0.0.1", false, ""},
      {"localhost:80", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"01.2.3.4:5", false, ""},
      {"1.2.3:5", false, ""},
      {"::1:80", false, ""},
      {"[::1]", false, ""},
  };
  for (const auto& c : cases) {
    auto a = SocketAddress::parse(c.in);
    EXPECT_EQ(a.has_value(), c.ok) << c.in;
    if (a) {
      EXPECT_EQ(a->to_string(), c.out) << c.in;
    }
  }
  // A parse failure inside JSON is reported at the column of the closing quote.
  EXPECT_EQ(read_error("\"localhost:80\"", read_socket_address),
            "invalid socket address syntax at line 1 column 14");
  EXPECT_EQ(read_error("80", read_socket_address),
            "invalid type: integer `80`, expected socket address at line 1 column 2");
}

TEST(RecordReader, NestingBudget) {
  // Unknown keys are skipped, but their nesting still counts: the 128th
  // level is refused, 127 levels read.
  auto doc = [](int depth) {
    // The object is level 1 and each '[' adds one more, so doc(depth) nests exactly `depth`
    // levels. For doc(128) the 127th '[' follows the five bytes of {"x": and lands at column 132.
    return "{\"x\":" + std::string(static_cast<std::size_t>(depth - 1), '[') +
           std::string(static_cast<std::size_t>(depth - 1), ']') +
           ",\"relative_path\":\"a\",\"content_hash\":" + zeros_hash_json() +
           ",\"file_size\":1,\"mtime_ns\":2,\"is_directory\":true,\"sync_status\":\"s\"}";
  };
  EXPECT_EQ(read_error(doc(127), read_tracked_file_fields), "");
  EXPECT_EQ(read_error(doc(128), read_tracked_file_fields),
            "recursion limit exceeded at line 1 column " + std::to_string(5 + 127));
  // A very deep input stops at the budget without exhausting the stack.
  std::string deep = "{\"x\":" + std::string(1000000, '[');
  // Only the start of the message is compared.
  EXPECT_EQ(read_error(deep, read_tracked_file_fields).substr(0, 24), "recursion limit exceeded");
}

TEST(RecordReader, DocumentEnd) {
  const std::string h = zeros_hash_json();
  std::string ok = "[\"a\"," + h + ",1,2,true,\"s\"]";
  // Space, line feed, tab and carriage return may follow the document.
  EXPECT_EQ(read_error(ok + " \n\t\r", read_tracked_file_fields), "");
  EXPECT_EQ(read_error(ok + "x", read_tracked_file_fields),
            "trailing characters at line 1 column " + std::to_string(ok.size() + 1));
  EXPECT_EQ(read_error(ok + "\n x", read_tracked_file_fields), "trailing characters at line 2 column 2");
}

}  // namespace
}  // namespace kavri::records
