#include "engine/records/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace kavri::records {

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}


// A float in its shortest round-trip digits, laid out the way error messages
// show floats: plain decimals with ".0" for whole numbers in the usual
// range, scientific notation ("1e300", "1.5e-7") outside it.
std::string format_float(double v) {
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int n = static_cast<int>(digits.size());
  int kk = exp10 + 1;  // position of the decimal point
  int k = kk - n;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else if (n == 1) {
    out += digits;
    out += 'e';
    out += std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1);
    out += '.';
    out += digits.substr(1);
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string JsonReader::position_text(std::size_t index) const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format(" at line {} column {}", line, index - line_start);
}

void JsonReader::fail(std::string_view message) const {
  throw Error(std::string(message) + position_text(i_));
}

void JsonReader::fail_peek(std::string_view message) const {
  throw Error(std::string(message) + position_text(std::min(i_ + 1, n_)));
}

void JsonReader::fail_invalid_length(std::size_t count, std::string_view expected) const {
  fail(fmt::format("invalid length {}, expected {}", count, expected));
}

void JsonReader::fail_invalid_type(std::string_view expected) {
  std::string found;
  switch (peek_ws()) {
    case 'n':
      eat();
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      eat();
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      eat();
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      found = describe(parse_number());
      break;
    case '"':
      found = "string " + debug_str(parse_string());
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default:
      fail_peek("expected value");
  }
  fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == n_) fail("EOF while parsing a value");
    if (p_[i_++] != static_cast<std::uint8_t>(expected)) fail("expected ident");
  }
}

JsonReader::Number JsonReader::parse_number() {
  const std::size_t start = i_;
  bool negative = false;
  if (peek() == '-') {
    eat();
    negative = true;
  }
  if (i_ == n_) fail("EOF while parsing a value");
  std::uint8_t c = p_[i_++];
  std::uint64_t sig = 0;
  bool is_float = false;
  if (c == '0') {
    if (is_digit(peek())) fail_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    sig = c - '0';
    while (is_digit(peek())) {
      unsigned d = static_cast<unsigned>(peek() - '0');
      if (sig > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        // Too long for 64 bits: read on as a float.
        is_float = true;
        while (is_digit(peek())) eat();
        break;
      }
      eat();
      sig = sig * 10 + d;
    }
  } else {
    fail("invalid number");
  }
  if (peek() == '.') {
    is_float = true;
    eat();
    if (!is_digit(peek())) {
      if (peek() >= 0) fail_peek("invalid number");
      fail_peek("EOF while parsing a value");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    is_float = true;
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (i_ == n_) fail("EOF while parsing a value");
    if (!is_digit(p_[i_++])) fail("invalid number");
    while (is_digit(peek())) eat();
  }
  Number num{};
  if (is_float) {
    std::string text(reinterpret_cast<const char*>(p_ + start), i_ - start);
    num.kind = Number::kFloat;
    num.f = std::strtod(text.c_str(), nullptr);
    if (std::isinf(num.f)) fail("number out of range");
    return num;
  }
  if (!negative) {
    num.kind = Number::kUnsigned;
    num.u = sig;
    return num;
  }
  auto neg = static_cast<std::int64_t>(std::uint64_t{0} - sig);
  if (neg >= 0) {
    // -0, or below the smallest 64-bit integer.
    num.kind = Number::kFloat;
    num.f = -static_cast<double>(sig);
  } else {
    num.kind = Number::kSigned;
    num.s = neg;
  }
  return num;
}

std::string JsonReader::describe(const Number& n) const {
  switch (n.kind) {
    case Number::kUnsigned: return fmt::format("integer `{}`", n.u);
    case Number::kSigned: return fmt::format("integer `{}`", n.s);
    case Number::kFloat: return fmt::format("floating point `{}`", format_float(n.f));
  }
  return {};
}

std::uint64_t JsonReader::read_unsigned(std::uint64_t max, std::string_view type_name) {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '-' && !is_digit(c)) fail_invalid_type(type_name);
  Number n = parse_number();
  switch (n.kind) {
    case Number::kUnsigned:
      if (n.u > max) fail(fmt::format("invalid value: {}, expected {}", describe(n), type_name));
      return n.u;
    case Number::kSigned:
      fail(fmt::format("invalid value: {}, expected {}", describe(n), type_name));
    case Number::kFloat:
      break;
  }
  fail(fmt::format("invalid type: {}, expected {}", describe(n), type_name));
}

bool JsonReader::read_bool() {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  fail_invalid_type("a boolean");
}

void JsonReader::read_unit() {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != 'n') fail_invalid_type("unit");
  eat();
  parse_ident("ull");
}

bool JsonReader::read_null_if_present() {
  if (peek_ws() != 'n') return false;
  eat();
  parse_ident("ull");
  return true;
}

std::string JsonReader::read_string(std::string_view expected) {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '"') fail_invalid_type(expected);
  return parse_string();
}

unsigned JsonReader::decode_hex4() {
  if (i_ + 4 > n_) {
    i_ = n_;
    fail("EOF while parsing a string");
  }
  unsigned v = 0;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[i_++]);
    if (h < 0) fail("invalid escape");
    v = (v << 4) | static_cast<unsigned>(h);
  }
  return v;
}

void JsonReader::parse_escape(std::string& out) {
  if (i_ == n_) fail("EOF while parsing a string");
  switch (p_[i_++]) {
    case '"': out.push_back('"'); return;
    case '\\': out.push_back('\\'); return;
    case '/': out.push_back('/'); return;
    case 'b': out.push_back('\b'); return;
    case 'f': out.push_back('\f'); return;
    case 'n': out.push_back('\n'); return;
    case 'r': out.push_back('\r'); return;
    case 't': out.push_back('\t'); return;
    case 'u': break;
    default: fail("invalid escape");
  }
  unsigned n1 = decode_hex4();
  if (n1 >= 0xdc00 && n1 <= 0xdfff) fail("lone leading surrogate in hex escape");
  if (n1 < 0xd800 || n1 > 0xdbff) {
    append_utf8(out, n1);
    return;
  }
  if (i_ == n_) fail("EOF while parsing a string");
  if (p_[i_++] != '\\') fail("unexpected end of hex escape");
  if (i_ == n_) fail("EOF while parsing a string");
  if (p_[i_++] != 'u') fail("unexpected end of hex escape");
  unsigned n2 = decode_hex4();
  if (n2 < 0xdc00 || n2 > 0xdfff) fail("lone leading surrogate in hex escape");
  append_utf8(out, (((n1 - 0xd800) << 10) | (n2 - 0xdc00)) + 0x10000);
}

std::string JsonReader::parse_string() {
  eat();  // opening quote
  std::string out;
  std::size_t start = i_;
  for (;;) {
    while (i_ < n_) {
      std::uint8_t c = p_[i_];
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ == n_) fail("EOF while parsing a string");
    std::uint8_t c = p_[i_];
    out.append(reinterpret_cast<const char*>(p_ + start), i_ - start);
    if (c == '"') {
      ++i_;
      if (!valid_utf8(out))
        fail("invalid unicode code point");
      return out;
    }
    ++i_;
    if (c != '\\') fail("control character (\\u0000-\\u001F) found while parsing a string");
    parse_escape(out);
    start = i_;
  }
}

void JsonReader::expect_colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void JsonReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  fail_peek("trailing characters");
}

void JsonReader::expect_end() {
  if (peek_ws() >= 0) fail_peek("trailing characters");
}

int JsonReader::next_element(bool first) {
  int c = peek_ws();
  if (c == ']') return c;
  if (!first) {
    if (c == ',') {
      eat();
      c = peek_ws();
    } else if (c < 0) {
      fail_peek("EOF while parsing a list");
    } else {
      fail_peek("expected `,` or `]`");
    }
  } else if (c < 0) {
    fail_peek("EOF while parsing a list");
  }
  if (c == ']') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  return c;
}

void JsonReader::skip_value() {
  int c = peek_ws();
  switch (c) {
    case -1:
      fail_peek("EOF while parsing a value");
    case 'n':
      eat();
      parse_ident("ull");
      return;
    case 't':
      eat();
      parse_ident("rue");
      return;
    case 'f':
      eat();
      parse_ident("alse");
      return;
    case '"':
      parse_string();
      return;
    case '[': {
      enter();
      eat();
      for (bool first = true; next_element(first) != ']'; first = false) skip_value();
      eat();
      leave();
      return;
    }
    case '{': {
      enter();
      eat();
      for (bool first = true;; first = false) {
        c = peek_ws();
        if (c == '}') break;
        if (!first) {
          if (c == ',') {
            eat();
            c = peek_ws();
          } else if (c < 0) {
            fail_peek("EOF while parsing an object");
          } else {
            fail_peek("expected `,` or `}`");
          }
        } else if (c < 0) {
          fail_peek("EOF while parsing an object");
        }
        if (c == '}') fail_peek("trailing comma");
        if (c < 0) fail_peek("EOF while parsing a value");
        if (c != '"') fail_peek("key must be a string");
        parse_string();
        expect_colon();
        skip_value();
      }
      eat();
      leave();
      return;
    }
    default:
      if (c == '-' || is_digit(c)) {
        parse_number();
        return;
      }
      fail_peek("expected value");
  }
}

std::uint8_t JsonReader::read_u8_slow() {
  return static_cast<std::uint8_t>(read_unsigned(255, "u8"));
}

// One element 0-255 whose first byte `c` has been peeked. Plain decimals
// followed by a separator take the fast path; everything else (signs,
// fractions, exponents, leading zeros, out-of-range values, other types)
// goes through the general number reader for its exact error.
inline std::uint8_t JsonReader::read_u8(int c) {
  const std::uint8_t* p = p_ + i_;
  const std::size_t left = n_ - i_;
  auto plain_end = [](std::uint8_t b) { return b == ',' || b == ']' || b == ' ' || b == '\n' ||
                                               b == '\t' || b == '\r'; };
  if (c >= '1' && c <= '9') {
    unsigned v = static_cast<unsigned>(c - '0');
    if (left >= 2 && plain_end(p[1])) {
      i_ += 1;
      return static_cast<std::uint8_t>(v);
    }
    if (left >= 3 && is_digit(p[1]) && plain_end(p[2])) {
      i_ += 2;
      return static_cast<std::uint8_t>(v * 10 + (p[1] - '0'));
    }
    if (left >= 4 && is_digit(p[1]) && is_digit(p[2]) && plain_end(p[3])) {
      unsigned w = v * 100 + (p[1] - '0') * 10 + (p[2] - '0');
      if (w <= 255) {
        i_ += 3;
        return static_cast<std::uint8_t>(w);
      }
    }
  } else if (c == '0' && left >= 2 && plain_end(p[1])) {
    i_ += 1;
    return 0;
  }
  return read_u8_slow();
}

void JsonReader::read_byte_list(std::vector<std::uint8_t>& out) {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') fail_invalid_type("a sequence");
  enter();
  eat();
  // Every element takes at least two bytes of input ("0," or "0]"), so the
  // room is bounded by the input actually present, never by a count that
  // the input claims.
  out.resize((n_ - i_) / 2 + 1);
  std::uint8_t* dst = out.data();

  // Fast path for compact lists ("12,0,255,..."): 16 bytes at a time, the
  // commas found by comparison, so the elements of a window are independent
  // of each other. It stops at anything unusual (white space, signs,
  // fractions, leading zeros, values above 255, the closing bracket) and
  // leaves the rest to the general loop below, positioned just after the
  // last element it took.
#if defined(__SSE2__)
  {
    static constexpr std::uint32_t kW0[4] = {0, 1, 10, 100}, kW1[4] = {0, 0, 1, 10},
                                   kW2[4] = {0, 0, 0, 1};
    const std::uint8_t* p = p_ + i_;           // start of the next element
    const std::uint8_t* const end = p_ + n_;
    const std::uint8_t* after_last = p;        // end of the last element taken
    const __m128i comma = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    bool stop = false;
    while (!stop && end - p >= 18) {  // an element may read two bytes past the window
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i t = _mm_sub_epi8(x, zero);
      auto commas = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)));
      const auto digits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, nine), t)));
      const unsigned other = ~(commas | digits) & 0xffffu;
      if (other != 0) {
        // Only the elements before the first other byte are safe here.
        commas &= (1u << __builtin_ctz(other)) - 1;
        stop = true;
      }
      if (commas == 0) break;
      unsigned s0 = 0;
      while (commas != 0) {
        const unsigned e = static_cast<unsigned>(__builtin_ctz(commas));
        commas &= commas - 1;
        const unsigned len = e - s0;
        const std::uint8_t* q = p + s0;
        const unsigned d0 = q[0] - unsigned{'0'};
        const unsigned l = len & 3;
        const unsigned v = d0 * kW0[l] + (q[1] - unsigned{'0'}) * kW1[l] + (q[2] - unsigned{'0'}) * kW2[l];
        if (((len - 1) >= 3u) | ((d0 == 0) & (len != 1)) | (v > 255)) {
          stop = true;
          break;
        }
        *dst++ = static_cast<std::uint8_t>(v);
        after_last = p + e;
        s0 = e + 1;
      }
      p += s0;
    }
    i_ = static_cast<std::size_t>(after_last - p_);
  }
#endif
  for (bool first = dst == out.data();; first = false) {
    c = next_element(first);
    if (c == ']') break;
    *dst++ = read_u8(c);
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
  eat();
  leave();
}

void JsonReader::read_hash(std::array<std::uint8_t, 32>& out) {
  static constexpr std::string_view kExpected = "an array of length 32";
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') fail_invalid_type(kExpected);
  enter();
  eat();
  for (std::size_t k = 0; k < out.size(); ++k) {
    c = next_element(k == 0);
    if (c == ']') {
      eat();
      fail_invalid_length(k, kExpected);
    }
    out[k] = read_u8(c);
  }
  end_array();
  leave();
}

}  // namespace kavri::records
