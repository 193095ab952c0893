#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/util/blake3.h"
#include "engine/util/clock.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/hex.h"
#include "engine/util/random.h"
#include "engine/util/utf8.h"
#include "tests/support/temp_dir.h"

namespace kavri {
namespace {

TEST(ErrorForms, MessageWithoutCauses) {
  Error e("A");
  EXPECT_EQ(e.debug(), "A");
  EXPECT_EQ(e.report(), "Error: A\n");
  EXPECT_TRUE(e.causes().empty());
}

TEST(ErrorForms, OneCauseIndentedByFour) {
  Error e = Error("B").context("A");
  EXPECT_EQ(e.report(), "Error: A\n\nCaused by:\n    B\n");
  EXPECT_EQ(e.message(), "A");
  EXPECT_EQ(e.causes(), std::vector<std::string>{"B"});
}

TEST(ErrorForms, SeveralCausesNumberedInFieldOfFive) {
  Error e = Error("C").context("B").context("A");
  EXPECT_EQ(e.report(), "Error: A\n\nCaused by:\n    0: B\n    1: C\n");
}

TEST(ErrorForms, MultiLineCausesIndented) {
  EXPECT_EQ(Error("x\ny").context("A").debug(), "A\n\nCaused by:\n    x\n    y");
  EXPECT_EQ(Error("C").context("x\ny").context("A").debug(),
            "A\n\nCaused by:\n    0: x\n       y\n    1: C");
}

TEST(ErrorForms, WithContextWrapsCause) {
  try {
    with_context("outer", [] { throw Error("inner"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"outer", "inner"}));
  }
}

TEST(ErrorForms, OsErrorKeepsSystemText) {
  EXPECT_EQ(os_error(2).message(), "No such file or directory (os error 2)");
  EXPECT_EQ(io_error_debug(101),
            "Os { code: 101, kind: NetworkUnreachable, message: \"Network is unreachable\" }");
}

TEST(DebugForm, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tn\nr\r", "\"t\\tn\\nr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01\x7f", "\"\\u{1}\\u{7f}\""},
      {"caf\xc3\xa9 /", "\"caf\xc3\xa9 /\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_str(c.in), c.out) << c.in;
  EXPECT_EQ(debug_option(std::nullopt), "None");
  EXPECT_EQ(debug_option(std::string("Invalid authentication token")),
            "Some(\"Invalid authentication token\")");
}

TEST(Hex, Lowercase) {
  std::uint8_t b[] = {0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(to_hex(b), "000fabff");
  EXPECT_EQ(to_hex({}), "");
}

// b3sum is the independent oracle for the digests.
TEST(Blake3, MatchesB3sum) {
  testing::TempDir dir;
  std::string big(1024 * 1024 + 1, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 8));
  const std::string inputs[] = {"", "a", big};
  int n = 0;
  for (const auto& input : inputs) {
    auto file = dir / ("in" + std::to_string(n++));
    testing::write_file(file, input);
    std::string out = testing::run_command("b3sum --no-names '" + file.string() + "'");
    ASSERT_GE(out.size(), 64u);
    std::string expected = out.substr(0, 64);
    EXPECT_EQ(hash_hex(blake3(input)), expected) << input.size();
    // Incremental in uneven pieces gives the same digest.
    Blake3Hasher h;
    for (std::size_t pos = 0; pos < input.size(); pos += 7777)
      h.update(std::string_view(input).substr(pos, 7777));
    EXPECT_EQ(hash_hex(h.finalize()), expected);
  }
}

// The tree form: a digest put together from the chaining values of pieces
// hashed apart equals b3sum's, for the chunk size of folder sync (256 KiB)
// and the piece size of Quick Drop (1 MiB), with sizes on every boundary of
// a leaf and of a piece.
TEST(Blake3Tree, PiecesCombineToB3sum) {
  testing::TempDir dir;
  std::mt19937_64 rng(20240611);
  const std::size_t random_large = 5 * 1048576 + static_cast<std::size_t>(rng() % 1048576);
  const std::size_t sizes[] = {0,      1,      1023,       1024,          1025,        262143,
                               262144, 262145, 4 * 262144, 4 * 262144 + 1, 1048575,     1048577,
                               random_large};
  std::vector<std::uint8_t> data(random_large);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  for (std::size_t size : sizes) {
    auto file = dir / "in";
    testing::write_file(file, std::string_view(reinterpret_cast<const char*>(data.data()), size));
    const std::string expected = testing::run_command("b3sum --no-names '" + file.string() + "'").substr(0, 64);
    std::span<const std::uint8_t> input(data.data(), size);
    for (std::size_t piece : {std::size_t{262144}, std::size_t{1048576}}) {
      SCOPED_TRACE(::testing::Message() << "size " << size << " piece " << piece);
      // Pieces hashed back to front, to show the order does not matter.
      const std::size_t count = size == 0 ? 1 : (size + piece - 1) / piece;
      std::vector<ChainingValue> cvs(count);
      Hash first{};
      for (std::size_t k = count; k-- > 0;) {
        auto bytes = input.subspan(k * piece, std::min(piece, size - k * piece));
        ChainingValue cv;
        Hash digest = blake3_with_subtree_cv(bytes, k * piece, cv);
        // The piece's own digest comes out as well, and the chaining value
        // alone is the same one.
        EXPECT_EQ(digest, blake3(bytes));
        EXPECT_EQ(cv, blake3_subtree_cv(bytes, k * piece));
        cvs[k] = cv;
        if (k == 0) first = digest;
      }
      EXPECT_EQ(hash_hex(blake3_combine(cvs, first)), expected);
    }
  }
}

// A chaining value is not a digest: the last node lacks the root flag, and
// after the first piece the leaves are numbered differently.
TEST(Blake3Tree, ChainingValueDiffersFromDigest) {
  std::vector<std::uint8_t> data(2 * 262144, 7);
  std::span<const std::uint8_t> first(data.data(), 262144), second(data.data() + 262144, 262144);
  EXPECT_NE(blake3_subtree_cv(first, 0), blake3(first));
  EXPECT_NE(blake3_subtree_cv(second, 262144), blake3_subtree_cv(second, 0));
  // The same bytes at two places give two chaining values, one digest.
  EXPECT_EQ(blake3(first), blake3(second));
}

TEST(Clock, OverrideAndBeforeEpoch) {
  clock::set_for_testing(1234);
  EXPECT_EQ(clock::unix_seconds(), 1234u);
  clock::set_for_testing(-5);
  EXPECT_EQ(clock::unix_seconds(), std::nullopt);
  clock::set_for_testing(std::nullopt);
  EXPECT_GT(*clock::unix_seconds(), 1700000000u);
}

TEST(Random, FillsAndVaries) {
  std::uint8_t a[32] = {}, b[32] = {};
  random::fill(a);
  random::fill(b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

}  // namespace
}  // namespace kavri

namespace kavri {
namespace {

TEST(Utf8, LossyReplacesEachBadPartOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xff\xfe", R + R},
      {"\xe2\x82", R},  // a sequence cut short is one part
      {"\xe2\x82x", R + "x"},
      {"\xc0\xaf", R + R},                  // overlong form
      {"\xed\xa0\x80", R + R + R},          // encoded surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.in == c.out) << c.in;
  }
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(valid_utf8(std::string("nul\0inside", 10)));
}

}  // namespace
}  // namespace kavri
