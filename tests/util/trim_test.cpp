// White space at both ends of typed and stored texts: Unicode's, not only
// ASCII's, and never a cut through a character or a byte that is not UTF-8.
#include <gtest/gtest.h>

#include "engine/util/utf8.h"

namespace kavri {
namespace {

TEST(TrimUnicodeSpace, BothEndsAndOnlyThere) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  a b  ", "a b"},
      {"\xC2\x85\xC2\xA0" "x\xE1\x9A\x80", "x"},                          // NEL, NBSP, ogham space
      {"\xE2\x80\x80" "x\xE2\x80\x8A", "x"},                              // U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80y", "y"},  // U+2028 .. U+3000
      {"a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},                         // inside stays
      {"\xE2\x80\x8B" "z\xE2\x80\x8B", "\xE2\x80\x8B" "z\xE2\x80\x8B"},   // zero width space is not white space
      {"\xEF\xBB\xBF" "z", "\xEF\xBB\xBF" "z"},                           // nor is the byte-order mark
      {"\xFF \xFF", "\xFF \xFF"},                                         // bytes that are not UTF-8 stay
      {" \xC2", "\xC2"},                                                  // cut short: no white space
      {"\xE2\x80 ", "\xE2\x80"},
      {"\xA0 ", "\xA0"},                                                  // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kavri
