#pragma once
// The strict JSON reader under every record reader. It reads straight from
// the input bytes (no document tree) and reports errors as the message
// followed by " at line L column C", where the column counts bytes since the
// last line feed. Two positions are used: the position after the bytes read
// so far (`fail`), and that position plus the byte being looked at
// (`fail_peek`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::records {

class JsonReader {
 public:
  static constexpr int kNestingBudget = 128;

  explicit JsonReader(std::span<const std::uint8_t> input)
      : p_(input.data()), n_(input.size()) {}

  // Skips white space and returns the next byte, or -1 at the end.
  int peek_ws() {
    while (i_ < n_) {
      std::uint8_t c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++i_;
    }
    return -1;
  }
  int peek() const { return i_ < n_ ? p_[i_] : -1; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }

  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_peek(std::string_view message) const;
  // The "invalid type: <what was found>, expected <expected>" error for the
  // value at the current position (which is consumed when it is a scalar).
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  [[noreturn]] void fail_invalid_length(std::size_t count, std::string_view expected) const;

  // Entering an array or object spends one level of the nesting budget.
  void enter() {
    if (--depth_ == 0) fail_peek("recursion limit exceeded");
  }
  void leave() { ++depth_; }

  // Moves to the next element of an array: consumes the comma between
  // elements and returns the element's first byte; returns ']' (not
  // consumed) at the end of the array.
  int next_element(bool first);

  // After the elements of an array whose length is fixed: the closing
  // bracket, or "trailing characters" / "trailing comma".
  void end_array();

  // After the document's value: only white space may follow.
  void expect_end();

  // Value readers. `expected` names the type in invalid-type errors.
  std::string read_string(std::string_view expected = "a string");
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view type_name);
  bool read_bool();
  void read_unit();  // null, as the value of an enum's object form
  bool read_null_if_present();  // consumes `null` and returns true, else false
  // Reads a JSON string that has just been peeked (the opening quote not yet
  // consumed); validates escapes and UTF-8.
  std::string parse_string();
  // Skips one well-formed value of any kind.
  void skip_value();
  // Expects a colon before a member's value.
  void expect_colon();

  // A byte list: an array of numbers 0-255 of any length ("a sequence").
  void read_byte_list(std::vector<std::uint8_t>& out);
  // A hash: an array of exactly 32 numbers 0-255.
  void read_hash(std::array<std::uint8_t, 32>& out);

 private:
  struct Number {
    enum Kind { kUnsigned, kSigned, kFloat } kind;
    std::uint64_t u = 0;
    std::int64_t s = 0;
    double f = 0;
  };
  // Parses a number whose first byte (digit or '-') is next.
  Number parse_number();
  std::string describe(const Number& n) const;
  std::uint8_t read_u8(int first);
  std::uint8_t read_u8_slow();

  void skip_number();
  void skip_string();
  void parse_ident(std::string_view rest);
  std::string position_text(std::size_t index) const;
  void parse_escape(std::string& out);
  unsigned decode_hex4();

  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t i_ = 0;
  int depth_ = kNestingBudget;
};

namespace detail {
// The vector stages of the byte-list reader (the plain path always stays
// behind them for whatever they give back) and of the writer (AVX-512 only).
inline constexpr unsigned kByteListAvx512 = 1;
inline constexpr unsigned kByteListSsse3 = 2;
// The stages in use: those this processor supports, within the test limit.
unsigned byte_list_stages();
// Tests: uses only the stages in `mask` (that the processor supports) from
// now on; returns the previous limit.
unsigned limit_byte_list_stages_for_testing(unsigned mask);
}  // namespace detail

}  // namespace kavri::records

