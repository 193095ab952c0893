// A peer's names as they reach a terminal: control and bidirectional
// characters escaped, everything else exactly as sent.
#include <gtest/gtest.h>

#include "engine/util/debug_format.h"
#include "engine/util/utf8.h"

namespace kavri {
namespace {

TEST(PrintableName, EscapesControlAndBidirectionalCharactersOnly) {
  const struct {
    std::string in, out;
  } cases[] = {
      // Names without them stay exactly as they are.
      {"", ""},
      {"photo.jpg", "photo.jpg"},
      {"a b\\c \"q\" 'x' (1).txt", "a b\\c \"q\" 'x' (1).txt"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt"},
      {"\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A.txt", "\xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A.txt"},  // right-to-left letters
      {"\xE2\x80\x8B\xE2\x80\x8D", "\xE2\x80\x8B\xE2\x80\x8D"},                         // zero-width space, joiner
      // C0 controls, DEL and C1 controls.
      {"a\nError: fake line\n.txt", "a\\nError: fake line\\n.txt"},
      {"\t\r\n", "\\t\\r\\n"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"\x1b]0;TITLE\a\x1b[31mred\x1b[0m.txt", "\\u{1b}]0;TITLE\\u{7}\\u{1b}[31mred\\u{1b}[0m.txt"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"\xC2\x80\xC2\x9B" "2J\xC2\x9F\xC2\xA0", "\\u{80}\\u{9b}2J\\u{9f}\xC2\xA0"},
      // Bidirectional controls and the line and paragraph separators.
      {"\xD8\x9C", "\\u{61c}"},
      {"\xE2\x80\x8E\xE2\x80\x8F", "\\u{200e}\\u{200f}"},
      {"invoice\xE2\x80\xAE" "fdp.exe", "invoice\\u{202e}fdp.exe"},
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u{202a}\\u{202b}\\u{202c}\\u{202d}"},
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u{2066}\\u{2067}\\u{2068}\\u{2069}"},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
      // Bytes that are not UTF-8 (a lone C1 byte included) as \x and hex.
      {"bad\xFF.txt", "bad\\xff.txt"},
      {"\x9b" "31m", "\\x9b31m"},
      {"cut\xE2\x80", "cut\\xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_name(c.in), c.out) << c.out;
}

// The quoted debug form that errors use for names escapes the same
// characters, besides its quotes and backslashes.
TEST(PrintableName, DebugFormEscapesTheSameCharacters) {
  EXPECT_EQ(debug_str("a\nb\x1b[31m\xE2\x80\xAE\"\\.txt"), "\"a\\nb\\u{1b}[31m\\u{202e}\\\"\\\\.txt\"");
  EXPECT_EQ(debug_str("\xD8\x9C\xE2\x81\xA6\xE2\x80\xA8"), "\"\\u{61c}\\u{2066}\\u{2028}\"");
  EXPECT_EQ(debug_str("caf\xC3\xA9 \xE2\x80\x8B"), "\"caf\xC3\xA9 \xE2\x80\x8B\"");
}

}  // namespace
}  // namespace kavri
