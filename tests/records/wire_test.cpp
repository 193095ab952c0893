// Peer messages: round trips of all variants and the reader's exact errors.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "engine/records/wire.h"
#include "tests/records/helpers.h"

namespace kavri::records {
namespace {

using testing::at_end_of;

// Returns the reader's error text for `json`, or an empty string when it parses, so every check
// below treats the empty string as success.
std::string read_err(std::string_view json) {
  try {
    wire_message_from_json(json);
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

// Fills each byte from `seed` in steps of 7, wrapping modulo 256, so different seeds give
// different hashes; seed 1 gives 1, 8, 15, and so on.
Hash hash_of(std::uint8_t seed) {
  Hash h;
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(seed + i * 7);
  return h;
}

// One or more samples of every WireMessage alternative, with edge values: empty strings, set and
// unset optionals, empty and filled vectors, and the largest u32 chunk index.
std::vector<WireMessage> all_variants() {
  // The path holds a non-ASCII letter, a space and embedded quotes, so the writer's escaping and
  // the reader's unescaping both run.
  TrackedFile f{"dir/ü \"x\".txt", hash_of(1), 42, 1700000000000000001ull, false, "synced"};
  TrackedFile d{"dir", {}, 0, 5, true, ""};
  Tombstone t{"folder", "gone.txt", hash_of(9), 1700000000, "local"};
  // Two chunks, 262144 bytes at offset 0 and 1 byte at offset 262144, which add up to the
  // 262145-byte size: a file one byte longer than one chunk.
  FileManifest m{"a.bin", 262145, hash_of(3), 262144,
                 {{0, 0, 262144, hash_of(4)}, {1, 262144, 1, hash_of(5)}}};
  DropFileInfo df{"photo.jpg", 1048577, std::string(64, 'f'), 2};
  std::vector<std::uint8_t> data(1000);
  // `i * 37` cut to a byte cycles through many values, so the 1000-byte list mixes one-, two- and
  // three-digit numbers.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37);
  return {
      Hello{"node_0123456789abcdef", "photos", "tok_abc"},
      Hello{"", "", ""},
      HelloAck{true, std::nullopt},
      HelloAck{false, std::string("Invalid authentication token")},
      RequestManifest{"photos"},
      ManifestResponse{"photos", {}, {}},
      ManifestResponse{"photos", {f, d}, {t}},
      RequestChunkPlan{"photos", "a/b.txt"},
      ChunkPlanResponse{std::nullopt},
      ChunkPlanResponse{m},
      ChunkPlanResponse{FileManifest{"empty", 0, hash_of(0), 262144, {}}},
      RequestChunk{"photos", "a/b.txt", 4294967295u},
      ChunkData{"photos", "a/b.txt", 3, {}},
      ChunkData{"photos", "a/b.txt", 3, data},
      NotifyTombstone{t},
      DropHello{"drop_1", "tok_2", "000123"},
      DropHelloAck{true, {df, df}, std::nullopt},
      DropHelloAck{false, {}, std::string("Invalid PIN or token")},
      DropRequestChunk{"drop_1", 2, 7},
      DropChunkData{"drop_1", 0, 0, {}},
      DropChunkData{"drop_1", 1, 2, data},
      DropComplete{"drop_1"},
  };
}

// Each sample is written, read back and compared. Its variant index is recorded so that the size
// check proves the samples cover every alternative; a new alternative with no sample fails that
// check.
TEST(WireMessageCodec, RoundTripsEveryVariant) {
  std::set<std::size_t> seen;
  for (const auto& m : all_variants()) {
    std::string json = wire_message_to_json(m);
    EXPECT_EQ(wire_message_from_json(json), m) << json;
    seen.insert(m.index());
  }
  EXPECT_EQ(seen.size(), std::variant_size_v<WireMessage>);
}

// Pins the exact text the writer produces: one outer object keyed by the variant name, fields in
// declaration order, no blanks, unset optionals as null, and bytes as decimal arrays.
TEST(WireMessageCodec, WrittenShapes) {
  EXPECT_EQ(wire_message_to_json(HelloAck{false, std::string("Invalid authentication token")}),
            "{\"HelloAck\":{\"accepted\":false,\"reason\":\"Invalid authentication token\"}}");
  EXPECT_EQ(wire_message_to_json(HelloAck{true, std::nullopt}),
            "{\"HelloAck\":{\"accepted\":true,\"reason\":null}}");
  EXPECT_EQ(wire_message_to_json(RequestChunk{"f", "p", 3}),
            "{\"RequestChunk\":{\"folder_id\":\"f\",\"relative_path\":\"p\",\"chunk_index\":3}}");
  EXPECT_EQ(wire_message_to_json(DropChunkData{"d", 1, 2, {0, 255, 10}}),
            "{\"DropChunkData\":{\"drop_id\":\"d\",\"file_index\":1,\"chunk_index\":2,\"data\":[0,255,10]}}");
  // A default ChunkPlanResponse has no manifest, and the writer still emits the field, as null.
  EXPECT_EQ(wire_message_to_json(ChunkPlanResponse{}), "{\"ChunkPlanResponse\":{\"manifest\":null}}");
  EXPECT_EQ(wire_message_to_json(DropHelloAck{true, {}, std::nullopt}),
            "{\"DropHelloAck\":{\"accepted\":true,\"files\":[],\"reason\":null}}");
}

// The reader accepts more than the writer produces: unknown fields, fields in any order, a struct
// variant as a positional array, blanks around tokens, and an absent optional field read as unset.
TEST(WireMessageCodec, AcceptedInputForms) {
  Hello h{"n", "f", "t"};
  // The unknown field nests arrays, an object, a boolean, null, a string and an exponent number,
  // and the reader must skip all of them to reach the closing braces.
  const std::string extra =
      "{\"Hello\":{\"auth_token\":\"t\",\"node_id\":\"n\",\"folder_id\":\"f\","
      "\"extra\":[1,{\"deep\":[true,null,\"x\",-1.5e3]}]}}";
  EXPECT_EQ(wire_message_from_json(extra), WireMessage(h));
  EXPECT_EQ(wire_message_from_json("{\"Hello\":[\"n\",\"f\",\"t\"]}"), WireMessage(h));
  EXPECT_EQ(wire_message_from_json(" \n{ \"Hello\" : [ \"n\" , \"f\" , \"t\" ] } \r\n\t"), WireMessage(h));
  EXPECT_EQ(wire_message_from_json("{\"HelloAck\":{\"accepted\":true}}"), WireMessage(HelloAck{true, {}}));
  EXPECT_EQ(wire_message_from_json("{\"HelloAck\":[true,null]}"), WireMessage(HelloAck{true, {}}));
  EXPECT_EQ(wire_message_from_json("{\"ChunkPlanResponse\":{}}"), WireMessage(ChunkPlanResponse{}));
}

// Each case pins the whole message, including line and column. A column counts the characters
// consumed before the error, so "  " reports column 2 and the empty input reports column 0.
TEST(WireMessageCodec, ReadErrors) {
  // The fourteen variant names in declaration order, as the unknown-variant message recites them.
  const std::string all14 =
      "one of `Hello`, `HelloAck`, `RequestManifest`, `ManifestResponse`, `RequestChunkPlan`, "
      "`ChunkPlanResponse`, `RequestChunk`, `ChunkData`, `NotifyTombstone`, `DropHello`, "
      "`DropHelloAck`, `DropRequestChunk`, `DropChunkData`, `DropComplete`";
  // Values just outside their ranges: -1 and 4294967296 (one past the u32 maximum 4294967295) for
  // u32, and 256 for u8. Each error points at the end of the bad number, which at_end_of locates.
  const std::string chunk_neg =
      "{\"RequestChunk\":{\"folder_id\":\"f\",\"relative_path\":\"p\",\"chunk_index\":-1}}";
  const std::string chunk_big =
      "{\"RequestChunk\":{\"folder_id\":\"f\",\"relative_path\":\"p\",\"chunk_index\":4294967296}}";
  const std::string data_256 =
      "{\"DropChunkData\":{\"drop_id\":\"d\",\"file_index\":0,\"chunk_index\":0,\"data\":[1,256]}}";
  struct Case {
    std::string json, error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\"Hello\"", "invalid type: unit variant, expected struct variant at line 1 column 7"},
      {"\"hello\"", "unknown variant `hello`, expected " + all14 + " at line 1 column 7"},
      {"{\"hello\":{}}", "unknown variant `hello`, expected " + all14 + " at line 1 column 8"},
      {"{}", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{1:{}}", "key must be a string at line 1 column 2"},
      {"{\"Hello\"", "EOF while parsing an object at line 1 column 8"},
      {"{\"Hello\" 1}", "expected `:` at line 1 column 10"},
      {"[1]", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
      {"{\"Hello\":[\"a\",\"b\"]}",
       "invalid length 2, expected struct variant WireMessage::Hello with 3 elements at line 1 column 18"},
      {"{\"DropComplete\":[]}",
       "invalid length 0, expected struct variant WireMessage::DropComplete with 1 element at line 1 column 18"},
      {"{\"Hello\":[\"a\",\"b\",\"c\",\"d\"]}", "trailing characters at line 1 column 23"},
      {"{\"Hello\":5}", "invalid type: integer `5`, expected struct variant WireMessage::Hello at line 1 column 10"},
      {"{\"Hello\":\"x\"}",
       "invalid type: string \"x\", expected struct variant WireMessage::Hello at line 1 column 12"},
      {"{\"HelloAck\":{\"reason\":\"x\"}}", "missing field `accepted` at line 1 column 26"},
      {"{\"Hello\":{\"node_id\":\"a\",\"node_id\":\"b\"}}", "duplicate field `node_id` at line 1 column 33"},
      {"{\"Hello\":{\"node_id\":1,\"node_id\":\"b\"}}", "invalid type: integer `1`, expected a string at line 1 column 21"},
      {"{\"RequestManifest\":{\"folder_id\":\"f\"},\"Hello\":{}}", "expected value at line 1 column 36"},
      {"{\"RequestManifest\":{\"folder_id\":\"f\"}", "EOF while parsing an object at line 1 column 36"},
      {"{\"DropComplete\":{\"drop_id\":\"d\"}}x", "trailing characters at line 1 column 33"},
      {"{\"DropComplete\":{\"drop_id\":\"d\"}}\n\n x", "trailing characters at line 3 column 2"},
      {"{\"HelloAck\":{\"accepted\":1}}", "invalid type: integer `1`, expected a boolean at line 1 column 25"},
      {chunk_neg, "invalid value: integer `-1`, expected u32" + at_end_of(chunk_neg, "-1")},
      {chunk_big, "invalid value: integer `4294967296`, expected u32" + at_end_of(chunk_big, "4294967296")},
      {data_256, "invalid value: integer `256`, expected u8" + at_end_of(data_256, "256")},
  };
  for (const auto& c : cases) EXPECT_EQ(read_err(c.json), c.error) << c.json;
  // Blanks and a newline after a complete message are allowed, so this read succeeds.
  EXPECT_EQ(read_err("{\"DropComplete\":{\"drop_id\":\"d\"}} \n"), "");
}

TEST(WireMessageCodec, NestingLimit) {
  // Outer object, variant object, then arrays: the 128th level is refused.
  std::string deep = "{\"Hello\":{\"x\":" + std::string(200, '[');
  // The prefix `{"Hello":{"x":` is 14 characters. The outer object and the variant object are
  // levels 1 and 2, so bracket 126 would be level 128 and is refused where it is consumed.
  EXPECT_EQ(read_err(deep), "recursion limit exceeded at line 1 column " + std::to_string(14 + 126));
}

TEST(WireMessageCodec, ByteListOfFullPiece) {
  // 1048576 bytes, the largest single list this test writes and reads back.
  DropChunkData m{"drop_x", 3, 9, std::vector<std::uint8_t>(1048576)};
  // The index is multiplied, shifted right by 13 and cut to a byte, so the values spread over all
  // three digit widths.
  for (std::size_t i = 0; i < m.data.size(); ++i) m.data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  std::string json = wire_message_to_json(m);
  EXPECT_EQ(std::get<DropChunkData>(wire_message_from_json(json)), m);
  // White space between elements takes the general path and reads the same.
  std::string spaced = "{\"DropChunkData\":{\"drop_id\":\"drop_x\",\"file_index\":3,\"chunk_index\":9,\"data\":[ 1 ,\n2, 0 ,255]}}";
  EXPECT_EQ(std::get<DropChunkData>(wire_message_from_json(spaced)).data, (std::vector<std::uint8_t>{1, 2, 0, 255}));
  // Leading zero, fraction, negative zero, exponent, trailing comma, leading comma, missing comma
  // and a four-digit value must each be refused; only failure is checked, not the text.
  for (std::string bad : {"[01]", "[1.0]", "[-0]", "[1e2]", "[1,]", "[,1]", "[1 2]", "[2555]"}) {
    std::string doc = "{\"ChunkData\":{\"folder_id\":\"f\",\"relative_path\":\"p\",\"chunk_index\":0,\"data\":" + bad + "}}";
    EXPECT_NE(read_err(doc), "") << bad;
  }
}

// Lists read one after another on one thread share the reader's decoding
// room: a long one (beyond the room that is kept), a short one after it, a
// refused one, and one after that each read exactly their own bytes.
TEST(WireMessageCodec, ByteListsReadOneAfterAnother) {
  // Builds an n-byte message whose content and chunk index depend on `seed`, so consecutive pieces
  // differ.
  auto piece = [](std::size_t n, unsigned seed) {
    DropChunkData m{"drop_x", 0, seed, std::vector<std::uint8_t>(n)};
    for (std::size_t i = 0; i < n; ++i) m.data[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
    return m;
  };
  // The sizes go from 1 MiB to 3 MiB, down to 5 bytes, to empty and back to 1 MiB, so bytes left
  // from an earlier, longer read would show up as a mismatch.
  for (std::size_t n : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{5}, std::size_t{0}, std::size_t{1} << 20}) {
    DropChunkData m = piece(n, static_cast<unsigned>(n % 97));
    EXPECT_EQ(std::get<DropChunkData>(wire_message_from_json(wire_message_to_json(m))), m) << n;
    // A refused list (256 is out of range) after each good read; the next round trip checks that
    // the refusal left nothing behind.
    EXPECT_NE(read_err("{\"DropChunkData\":{\"drop_id\":\"d\",\"file_index\":0,\"chunk_index\":0,\"data\":[7,8,256]}}"), "");
  }
}

}  // namespace
}  // namespace kavri::records

namespace kavri::records {
namespace {

// Runs the byte-list reader on a bare list and requires nothing after it. It returns the bytes and
// an empty text on success, or no bytes and the error message.
std::pair<std::vector<std::uint8_t>, std::string> read_list(const std::string& json) {
  try {
    JsonReader in(testing::bytes(json));
    std::vector<std::uint8_t> v;
    in.read_byte_list(v);
    in.expect_end();
    return {v, ""};
  } catch (const Error& e) {
    return {{}, e.message()};
  }
}

// A blank right after '[' sends a whole list through the general path of the
// byte-list reader: both must give the same bytes, or the same error one
// column later.
void expect_as_general_path(const std::string& list) {
  auto fast = read_list("[" + list + "]");
  auto slow = read_list("[ " + list + "]");
  EXPECT_EQ(fast.first, slow.first) << list;
  // If either read succeeded, both must have succeeded, with equal empty messages.
  if (fast.second.empty() || slow.second.empty()) {
    EXPECT_EQ(fast.second, slow.second) << list;
    return;
  }
  auto col = [](const std::string& m) { return std::stoi(m.substr(m.rfind(' ') + 1)); };
  EXPECT_EQ(fast.second.substr(0, fast.second.rfind(' ')), slow.second.substr(0, slow.second.rfind(' '))) << list;
  // The extra blank after '[' moves every position one column to the right.
  EXPECT_EQ(col(fast.second) + 1, col(slow.second)) << list;
}

// The compact fast path of the byte-list reader against the general path.
TEST(ByteListReader, FastPathAgreesWithGeneralPath) {
  // A fixed seed makes any failing list reproducible.
  std::mt19937 rng(7);
  // Out-of-range values, leading zeros, a sign, a fraction, an exponent, blanks inside or before
  // an element, a string and an empty element.
  const char* odd[] = {"256", "01", "-1", "1.5", "1e2", "999", "1000", " 7", "\"x\"", "", "00", "25 5", "2555"};
  for (int round = 0; round < 3000; ++round) {
    std::string list;
    // 0 to 39 elements, so empty lists are included.
    int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      if (i) list += ',';
      // About one element in 60 is odd, so most lists are valid and the rest usually hold a single
      // odd element.
      if (rng() % 60 == 0)
        list += odd[rng() % std::size(odd)];
      else
        list += std::to_string(rng() % 256);
    }
    expect_as_general_path(list);
  }
}

}  // namespace
}  // namespace kavri::records

namespace kavri::records {
namespace {

// Runs `body` once with every set of the reader's vector stages that this
// processor can run (all of them, each alone, none), so that each stage is
// held against the general path on its own.
template <class Body>
void for_each_stage_set(Body body) {
  const unsigned all = detail::kByteListAvx512 | detail::kByteListSsse3;
  for (unsigned mask : {all, detail::kByteListAvx512, detail::kByteListSsse3, 0u}) {
    // Returns the previous limit, which is restored after `body` so that the limit does not carry
    // into later tests.
    const unsigned before = detail::limit_byte_list_stages_for_testing(mask);
    // Traces the stages actually in force: the mask ANDed with what the processor offers.
    SCOPED_TRACE("stages " + std::to_string(mask & detail::byte_list_stages()));
    body();
    detail::limit_byte_list_stages_for_testing(before);
    // An ASSERT inside `body` only leaves the lambda, so the restore above still runs; after a
    // fatal failure the remaining stage sets are skipped.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Lists of every length from 0 to 300 (not only whole vectors), made of the
// values at the edges of one, two and three digits, read as written.
TEST(ByteListReader, EdgeValuesAtEveryLength) {
  // The bounds of one, two and three digits (0/9, 10/99, 100/255), plus 1, 199 and 200.
  const std::uint8_t edges[] = {0, 9, 10, 99, 100, 255, 1, 199, 200};
  for_each_stage_set([&] {
    for (std::size_t n = 0; n <= 300; ++n) {
      std::vector<std::uint8_t> want(n);
      // The pattern is `(i * 7 + n) mod 9`, which shifts with `n`, so each length sees a different
      // arrangement of the edge values.
      for (std::size_t i = 0; i < n; ++i) want[i] = edges[(i * 7 + n) % std::size(edges)];
      std::string json;
      // The writer's own output is the input, so this also checks that written lists read back.
      write_byte_list(want.data(), want.size(), json);
      auto got = read_list(json);
      ASSERT_EQ(got.second, "") << json;
      ASSERT_EQ(got.first, want) << json;
    }
    // Every byte value once, from 0 to 255.
    std::vector<std::uint8_t> all(256);
    for (int v = 0; v < 256; ++v) all[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    std::string json;
    write_byte_list(all.data(), all.size(), json);
    EXPECT_EQ(read_list(json).first, all);
  });
}

// Long lists reach the widest fast stage (it works on 64 bytes at a time):
// one odd element anywhere, or none, must read exactly as the general path
// reads the list, error text and position included.
TEST(ByteListReader, LongListsAgreeWithGeneralPath) {
  const char* odd[] = {"256", "01", "00", "000", "-1", "1.5", "1e2", "999", "1000", " 7", "7 ", "\"x\"",
                       "", "25 5", "2555", "300", "099", "\n0", "[]", "null"};
  for_each_stage_set([&] {
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    std::string list;
    // 20 to 319 elements, enough for several 64-byte blocks.
    int n = 20 + static_cast<int>(rng() % 300);
    // One round in three has no odd element; otherwise the odd element goes at a random position.
    int odd_at = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % static_cast<unsigned>(n));
    for (int i = 0; i < n; ++i) {
      if (i) list += ',';
      if (i == odd_at)
        list += odd[rng() % std::size(odd)];
      else
        list += std::to_string(rng() % (rng() % 2 ? 256 : 10));
    }
    expect_as_general_path(list);
  }
  });
}

// Every value of one to three digits, in every place of the fast stages'
// slices and windows: 0-255 are read, anything else is refused at the same
// element.
TEST(ByteListReader, EveryShortNumberInEveryPlace) {
  std::vector<std::string> numbers;
  // Every value from 0 to 999, plus zero-padded forms: 5 also as "005" and "05", and 42 also as
  // "042".
  for (int v = 0; v < 1000; ++v) {
    numbers.push_back(std::to_string(v));
    if (v < 100) numbers.push_back((v < 10 ? "00" : "0") + std::to_string(v));
    if (v < 10) numbers.push_back("0" + std::to_string(v));
  }
  for_each_stage_set([&] {
  for (const std::string& num : numbers) {
    // The prefix grows from 30 to 53 elements, moving `num` to 24 different offsets.
    for (int lead = 0; lead < 24; ++lead) {
      std::string list;
      // The prefix cycles through 7, 42 and 200, elements of one, two and three digits.
      for (int i = 0; i < 30 + lead; ++i) list += std::to_string(i % 3 == 0 ? 7 : i % 3 == 1 ? 42 : 200) + ",";
      list += num;
      for (int i = 0; i < 30; ++i) list += ",1";
      auto fast = read_list("[" + list + "]");
      auto slow = read_list("[ " + list + "]");
      ASSERT_EQ(fast.first, slow.first) << num << " " << lead;
      ASSERT_EQ(fast.second.empty(), slow.second.empty()) << num;
      // Accepted: a single digit (including "0"), or no leading zero and at most 255. So "05" and
      // "256" are refused and "255" is read.
      const bool good = num.size() == 1 || (num[0] != '0' && std::stoi(num) <= 255);
      EXPECT_EQ(fast.second.empty(), good) << num;
      if (good) {
        // The prefix has `30 + lead` elements, so `num` lands at that index.
        EXPECT_EQ(fast.first[static_cast<std::size_t>(30 + lead)], std::stoi(num));
      }
    }
  }
  });
}

}  // namespace
}  // namespace kavri::records
