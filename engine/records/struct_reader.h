#pragma once
// Reading a record in its object form (keys in any order, unknown keys
// skipped, duplicates and missing fields refused) or its array form (the
// field values in declaration order).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records/json_reader.h"

namespace kavri::records::detail {

template <std::size_t N>
struct StructShape {
  std::string_view object_text;  // "struct TrackedFile"
  std::string_view array_text;   // "struct TrackedFile with 6 elements"
  std::array<std::string_view, N> fields;
  std::uint32_t optional_mask = 0;  // bit i: field i may be left out
};

// `read_field(i)` reads the value of field i at the reader's position.
template <std::size_t N, class ReadField>
void read_struct(JsonReader& in, const StructShape<N>& shape, ReadField&& read_field) {
  int c = in.peek_ws();
  if (c < 0) in.fail_peek("EOF while parsing a value");
  if (c == '[') {
    in.enter();
    in.eat();
    for (std::size_t i = 0; i < N; ++i) {
      if (in.next_element(i == 0) == ']') {
        in.eat();
        in.fail_invalid_length(i, shape.array_text);
      }
      read_field(i);
    }
    in.end_array();
    in.leave();
    return;
  }
  if (c != '{') in.fail_invalid_type(shape.object_text);
  in.enter();
  in.eat();
  std::array<bool, N> seen{};
  for (bool first = true;; first = false) {
    c = in.peek_ws();
    if (c == '}') break;
    if (!first) {
      if (c == ',') {
        in.eat();
        c = in.peek_ws();
      } else if (c < 0) {
        in.fail_peek("EOF while parsing an object");
      } else {
        in.fail_peek("expected `,` or `}`");
      }
    } else if (c < 0) {
      in.fail_peek("EOF while parsing an object");
    }
    if (c == '}') in.fail_peek("trailing comma");
    if (c < 0) in.fail_peek("EOF while parsing a value");
    if (c != '"') in.fail_peek("key must be a string");
    std::string key = in.parse_string();
    std::size_t idx = 0;
    while (idx < N && shape.fields[idx] != key) ++idx;
    if (idx == N) {
      in.expect_colon();
      in.skip_value();
      continue;
    }
    if (seen[idx]) {
      in.peek_ws();
      in.fail("duplicate field `" + key + "`");
    }
    in.expect_colon();
    read_field(idx);
    seen[idx] = true;
  }
  in.eat();
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !((shape.optional_mask >> i) & 1u))
      in.fail("missing field `" + std::string(shape.fields[i]) + "`");
  }
  in.leave();
}

// Reads a whole document with `read`: the value, then only white space.
template <class Read>
auto read_document(std::span<const std::uint8_t> bytes, Read&& read) {
  JsonReader in(bytes);
  auto value = read(in);
  in.expect_end();
  return value;
}

// A JSON list of records ("a sequence").
template <class T, class ReadOne>
void read_list(JsonReader& in, std::vector<T>& out, ReadOne&& read_one) {
  int c = in.peek_ws();
  if (c < 0) in.fail_peek("EOF while parsing a value");
  if (c != '[') in.fail_invalid_type("a sequence");
  in.enter();
  in.eat();
  out.clear();
  for (bool first = true; in.next_element(first) != ']'; first = false) out.push_back(read_one(in));
  in.eat();
  in.leave();
}

}  // namespace kavri::records::detail
