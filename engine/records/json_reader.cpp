#include "engine/records/json_reader.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

namespace {

// Fast stages of the byte-list reader. Each takes compact elements
// ("12,0,255,...") from `p`, the start of an element, and writes their
// values to `dst`; it takes only elements that are plain decimals 0-255
// without a leading zero and followed by a comma, and stops before anything
// else (white space, signs, fractions, exponents, leading zeros, values
// above 255, the last element before the closing bracket, other bytes),
// which the general loop then reads with its exact errors. On return `p` is
// the start of the next element not taken, `after_last` the comma after the
// last element taken.
struct ByteListCursor {
  const std::uint8_t* p;
  const std::uint8_t* const end;
  std::uint8_t* dst;
  const std::uint8_t* after_last;
};

#if defined(__x86_64__) || defined(__i386__)

// The input is cut into slices of 8 bytes at fixed places; a slice takes
// the elements whose commas lie in it. How many digits of its first element
// lie before the slice (0-3) and where its commas are pick a table entry
// that moves each element's digits into a four-byte slot, right-aligned, so
// that two multiply-adds give the values of up to four elements at once.
// Slices do not wait for each other: only the output position carries over,
// and that is a count of commas.
struct SliceMeta {
  std::uint8_t count = 0;               // elements taken; 0: not a compact slice
  std::uint16_t multi_digit_starts = 0; // first digits of elements of 2-3 digits
};

// Window of a slice at q: the 16 bytes from q - 4. Entries are indexed by
// digits-before-slice * 256 + the slice's comma bits; 4 digits before the
// slice (an element too long) is the invalid fifth row.
struct SlicePatterns {
  alignas(16) std::uint8_t shuffle[5 * 256][16];  // slot k = {none, hundreds, tens, ones}
  SliceMeta meta[5 * 256];
};

constexpr SlicePatterns make_slice_patterns() {
  SlicePatterns t{};
  for (unsigned before = 0; before < 4; ++before) {
    for (unsigned m = 0; m < 256; ++m) {
      const unsigned key = before * 256 + m;
      std::uint8_t* shuf = t.shuffle[key];
      for (unsigned b = 0; b < 16; ++b) shuf[b] = 0x80;
      SliceMeta e;
      unsigned start = 4 - before, k = 0;  // window offsets
      bool ok = m != 0;
      for (unsigned pos = 0; ok && pos < 8; ++pos) {
        if ((m >> pos & 1u) == 0) continue;
        const unsigned comma = 4 + pos, len = comma - start;
        if (len < 1 || len > 3) {
          ok = false;
          break;
        }
        for (unsigned d = 0; d < len; ++d) shuf[4 * k + 4 - len + d] = static_cast<std::uint8_t>(start + d);
        if (len > 1) e.multi_digit_starts = static_cast<std::uint16_t>(e.multi_digit_starts | (1u << start));
        ++k;
        start = comma + 1;
      }
      if (ok) {
        e.count = static_cast<std::uint8_t>(k);
        t.meta[key] = e;
      }
    }
  }
  return t;
}

constexpr SlicePatterns kSlicePatterns = make_slice_patterns();

// Digits of the element running into a slice, from the comma bits of the 4
// bytes before it (4: no comma there, the element is too long).
constexpr std::uint8_t kDigitsBefore[16] = {4, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0};

__attribute__((target("ssse3"))) void take_compact_ssse3(ByteListCursor& c) {
  const __m128i comma = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  const __m128i weights = _mm_set1_epi32(0x010a6400);  // bytes 0, 100, 10, 1
  const __m128i ones = _mm_set1_epi16(1), max = _mm_set1_epi32(255);
  // Locals, not the cursor's fields: stores through `dst` could alias them.
  const std::uint8_t* p = c.p;
  const std::uint8_t* const end = c.end;
  std::uint8_t* dst = c.dst;
  const std::uint8_t* next = p;  // start of the first element not taken
  // Comma and zero bits of the 4 bytes before the block; `p` starts an
  // element, as if a comma stood just before it.
  unsigned commas_before = 0x8, zeros_before = 0;
  // The bytes before `p` may not be ours to read: the first window is a
  // copy with 4 bytes of padding in front.
  bool first_window = true;
  alignas(16) std::uint8_t head[16] = {};
  if (end - p >= 12) std::memcpy(head + 4, p, 12);
  // Masks over 64 bytes, one bit per byte; the last slice's window ends 12
  // bytes into the next 64, read with a 16-byte load: 72 bytes must be there.
  while (end - p >= 72) {
    std::uint64_t commas = 0, other = 0, zeros = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const __m128i t = _mm_sub_epi8(x, zero);
      const auto cm = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma))));
      const auto dm = static_cast<std::uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, nine), t))));
      const auto zm = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))));
      commas |= cm << (16 * k);
      other |= (~(cm | dm) & 0xffffu) << (16 * k);
      zeros |= zm << (16 * k);
    }
    if (other != 0) break;  // white space, a bracket, a sign...: not here
    // Bits from 4 bytes before the block on, so a slice's window is bits
    // q to q + 11 (the last slice's come straight from the block's masks).
    const std::uint64_t ec = (commas << 4) | commas_before, ez = (zeros << 4) | zeros_before;
    // The window of the block's first slice starts 4 bytes before the block.
    const std::uint8_t* const w0 = first_window ? head : p - 4;
    first_window = false;
    // The checks of the 8 slices are gathered and looked at once; a block
    // that fails any is given back whole.
    std::uint8_t* const block_dst = dst;
    unsigned bad = 0;
    __m128i too_big = _mm_setzero_si128();
    for (unsigned q = 0; q < 64; q += 8) {
      const auto bits = static_cast<unsigned>(q < 56 ? ec >> q : commas >> 52) & 0xfffu;
      const auto zbits = static_cast<unsigned>(q < 56 ? ez >> q : zeros >> 52) & 0xfffu;
      const unsigned key = kDigitsBefore[bits & 0xfu] * 256u + (bits >> 4);
      const SliceMeta e = kSlicePatterns.meta[key];
      bad |= (e.count == 0) | ((zbits & e.multi_digit_starts) != 0);
      const __m128i x = _mm_sub_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(q == 0 ? w0 : p + q - 4)), zero);
      // Slots of absent elements are zero, so they never look too big.
      const __m128i digits = _mm_shuffle_epi8(x, _mm_load_si128(reinterpret_cast<const __m128i*>(kSlicePatterns.shuffle[key])));
      const __m128i v = _mm_madd_epi16(_mm_maddubs_epi16(digits, weights), ones);
      too_big = _mm_or_si128(too_big, _mm_cmpgt_epi32(v, max));
      const __m128i v16 = _mm_packs_epi32(v, v);
      const auto packed = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(v16, v16)));
      std::memcpy(dst, &packed, 4);  // the list has room for 4 bytes past its end
      dst += e.count;
    }
    if ((bad | static_cast<unsigned>(_mm_movemask_epi8(too_big))) != 0) {
      dst = block_dst;
      break;
    }
    next = p + (63 - __builtin_clzll(commas)) + 1;
    commas_before = static_cast<unsigned>(commas >> 60);
    zeros_before = static_cast<unsigned>(zeros >> 60);
    p += 64;
  }
  if (dst != c.dst) c.after_last = next - 1;
  c.p = next;
  c.dst = dst;
}


// 64 bytes at a time with byte compression: the ones, tens and hundreds
// digits of the elements whose commas lie in the window are each gathered,
// in element order, into a vector of their own (an absent digit reads as
// zero), and one multiply-add over 32 lanes gives up to 32 values. The next
// window starts after the last comma, so an element never spans two.
// Anything unusual (four digits, a leading zero, a value over 255) gives the
// window back to the stages after this one.




// How far ahead of the window the reader asks for the input (measured: 2 KiB
// reads a piece that is not in the cache 4x faster than no prefetch).
constexpr std::ptrdiff_t kPrefetchAhead = 2048;
__attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,bmi,bmi2,popcnt"))) void take_compact_avx512(
    ByteListCursor& c) {
  const __m512i zero = _mm512_set1_epi8('0'), comma = _mm512_set1_epi8(','), ten8 = _mm512_set1_epi8(10);
  const __m512i ten = _mm512_set1_epi16(10), hundred = _mm512_set1_epi16(100), max = _mm512_set1_epi16(255);
  const std::uint8_t* p = c.p;
  const std::uint8_t* const end = c.end;
  std::uint8_t* dst = c.dst;
  const std::uint8_t* last_comma = nullptr;
  // `p` always starts an element: the byte before it is '[' or a comma.
  while (end - p >= 64) {
    // Each window's start depends on the one before, so the processor
    // cannot run ahead by itself: a large list (a piece just received) is
    // mostly not in the cache, and waiting for each line would dominate.
    _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead, _MM_HINT_T0);
    const __m512i x = _mm512_loadu_si512(p);
    const __m512i t = _mm512_sub_epi8(x, zero);
    std::uint64_t commas = _mm512_cmpeq_epi8_mask(x, comma);
    const std::uint64_t digits = _mm512_cmplt_epu8_mask(t, ten8);
    const std::uint64_t zeros = _mm512_cmpeq_epi8_mask(x, zero);
    const std::uint64_t other = ~(commas | digits);
    if (other != 0) commas &= (other & (0 - other)) - 1;  // only elements before it
    if (commas == 0) break;
    const std::uint64_t ones = commas >> 1;             // the digit before each comma
    const std::uint64_t tens = (ones >> 1) & digits;    // the digit before that, if any
    const std::uint64_t hundreds = (tens >> 1) & digits;
    const std::uint64_t leading = (tens & ~(hundreds << 1)) | hundreds;  // first digits of 2-3 digits
    std::uint64_t bad = (commas & 1) | (ones & ~digits) | ((hundreds >> 1) & digits) | (leading & zeros);
    // Lane i of the shifted digits holds the tens (hundreds) digit of the
    // element whose ones digit is lane i; the masked loads never touch a
    // byte before the window's first.
    const __m512i t1 = _mm512_maskz_sub_epi8(tens << 1, _mm512_maskz_loadu_epi8(tens << 1, p - 1), zero);
    const __m512i t2 =
        _mm512_maskz_sub_epi8(hundreds << 2, _mm512_maskz_loadu_epi8(hundreds << 2, p - 2), zero);
    const __m512i d0 = _mm512_maskz_compress_epi8(ones, t);
    const __m512i d1 = _mm512_maskz_compress_epi8(ones, t1);
    const __m512i d2 = _mm512_maskz_compress_epi8(ones, t2);
    // (The zero-masking forms: GCC 12 warns about the undefined upper half
    // of the plain casts.)
    const __m512i w0 = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xff, d0, 0));
    const __m512i w1 = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xff, d1, 0));
    const __m512i w2 = _mm512_cvtepu8_epi16(_mm512_maskz_extracti64x4_epi64(0xff, d2, 0));
    const __m512i v =
        _mm512_add_epi16(_mm512_add_epi16(w0, _mm512_mullo_epi16(w1, ten)), _mm512_mullo_epi16(w2, hundred));
    bad |= _mm512_cmpgt_epu16_mask(v, max);
    if (bad != 0) break;
    const auto n = static_cast<unsigned>(_mm_popcnt_u64(ones));  // at most 32: an element takes 2+ bytes
    _mm256_mask_storeu_epi8(dst, static_cast<__mmask32>(_bzhi_u64(~0ull, n)),
                            _mm512_maskz_cvtepi16_epi8(0xffffffffu, v));
    dst += n;
    last_comma = p + (63 - __builtin_clzll(commas));
    p = last_comma + 1;
  }
  if (last_comma != nullptr) c.after_last = last_comma;
  c.p = p;
  c.dst = dst;
}
#endif

#if defined(__SSE2__)
// Sixteen bytes at a time, the commas found by comparison, so the elements
// of a window are independent of each other.
void take_compact_sse2(ByteListCursor& c) {
  static constexpr std::uint32_t kW0[4] = {0, 1, 10, 100}, kW1[4] = {0, 0, 1, 10},
                                 kW2[4] = {0, 0, 0, 1};
  const std::uint8_t* p = c.p;
  const __m128i comma = _mm_set1_epi8(','), zero = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
  bool stop = false;
  while (!stop && c.end - p >= 18) {  // an element may read two bytes past the window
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
      *c.dst++ = static_cast<std::uint8_t>(v);
      c.after_last = p + e;
      s0 = e + 1;
    }
    p += s0;
  }
  c.p = p;
}
#endif

}  // namespace

namespace detail {
namespace {
std::atomic<unsigned> g_stage_limit{~0u};

unsigned supported_stages() {
  unsigned s = 0;
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("ssse3")) s |= kByteListSsse3;
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2") &&
      __builtin_cpu_supports("popcnt"))
    s |= kByteListAvx512;
#endif
  return s;
}
}  // namespace

unsigned byte_list_stages() {
  static const unsigned supported = supported_stages();
  return supported & g_stage_limit.load(std::memory_order_relaxed);
}

unsigned limit_byte_list_stages_for_testing(unsigned mask) { return g_stage_limit.exchange(mask); }
}  // namespace detail

namespace {

// Room for decoding a byte list on this thread, kept between lists (the
// room of a 1 MiB piece is about 1.8 MiB), its contents left as they are.
constexpr std::size_t kKeptRoom = 4u << 20;

std::uint8_t* kept_room(std::size_t n) {
  thread_local std::unique_ptr<std::uint8_t[]> kept;
  thread_local std::size_t kept_size = 0;
  if (kept_size < n) {
    kept.reset(new std::uint8_t[n]);
    kept_size = n;
  }
  return kept.get();
}

}  // namespace

void JsonReader::read_byte_list(std::vector<std::uint8_t>& out) {
  int c = peek_ws();
  if (c < 0) fail_peek("EOF while parsing a value");
  if (c != '[') fail_invalid_type("a sequence");
  enter();
  eat();
  // Every element takes at least two bytes of input ("0," or "0]"), so the
  // room is bounded by the input actually present, never by a count that
  // the input claims. Four bytes more let the fast stage store whole words.
  // The room is about twice what typical lists fill: it is taken from a
  // per-thread buffer that is never cleared, and only the bytes decoded
  // are copied out (clearing a fresh room each time cost more than the
  // copy).
  const std::size_t room = (n_ - i_) / 2 + 1 + 4;
  std::unique_ptr<std::uint8_t[]> own;  // a list too long for the kept room
  if (room > kKeptRoom) own.reset(new std::uint8_t[room]);
  std::uint8_t* const base = own ? own.get() : kept_room(room);
  ByteListCursor cur{p_ + i_, p_ + n_, base, p_ + i_};
#if defined(__x86_64__) || defined(__i386__)
  const unsigned stages = detail::byte_list_stages();
  if (stages & detail::kByteListAvx512) take_compact_avx512(cur);
  if (stages & detail::kByteListSsse3) take_compact_ssse3(cur);
#endif
#if defined(__SSE2__)
  take_compact_sse2(cur);
#endif
  std::uint8_t* dst = cur.dst;
  i_ = static_cast<std::size_t>(cur.after_last - p_);
  for (bool first = dst == base;; first = false) {
    c = next_element(first);
    if (c == ']') break;
    *dst++ = read_u8(c);
  }
  out.assign(base, dst);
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
