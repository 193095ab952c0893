#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "engine/records/json_reader.h"
#include "engine/util/error.h"

namespace kavri::records::testing {

inline std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads `json` as one whole document with `read`; returns the error text, or
// "" when it reads.
template <class Read>
std::string read_error(std::string_view json, Read&& read) {
  try {
    JsonReader in(bytes(json));
    read(in);
    in.expect_end();
    return "";
  } catch (const Error& e) {
    return e.message();
  }
}

// " at line 1 column N" where N is the byte count of `json` up to and
// including the first occurrence of `marker`.
inline std::string at_end_of(std::string_view json, std::string_view marker) {
  auto pos = json.find(marker);
  EXPECT_NE(pos, std::string_view::npos) << marker;
  return " at line 1 column " + std::to_string(pos + marker.size());
}

}  // namespace kavri::records::testing
