/*
 * Turns bytes into unpadded base64url text and decodes that text back, strictly. Encoding packs
 * each 3 bytes into a 24-bit number and writes it as four 6-bit symbols. A tail of 1 or 2 bytes
 * gives 2 or 3 symbols. Decoding rejects a length of 4k+1, any byte outside the alphabet, and a
 * tail whose unused low bits are not zero. It reports the kind of fault and its position through
 * `fault`.
 */
#include "engine/records/base64url.h"

namespace kavri::records {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, or to -1 if it is not in the alphabet; the table is built at
// compile time.
struct DecodeTable {
  signed char v[256];
  constexpr DecodeTable() : v{} {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  }
};
constexpr DecodeTable kDecode;
}  // namespace

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // This is the exact output size, ceil(4n/3): 4 bytes give (16+2)/3 = 6 symbols.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t n = bytes[i] << 16;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
    out.push_back(kAlphabet[n >> 18]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text, Base64Fault& fault) {
  const std::size_t n = text.size();
  // A single leftover symbol holds only 6 bits, which is less than one byte.
  if (n % 4 == 1) {
    fault = {"invalid length", n - 1};
    return std::nullopt;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (kDecode.v[static_cast<unsigned char>(text[i])] < 0) {
      fault = {"invalid symbol", i};
      return std::nullopt;
    }
  }
  auto val = [&](std::size_t i) {
    return static_cast<std::uint32_t>(kDecode.v[static_cast<unsigned char>(text[i])]);
  };
  std::vector<std::uint8_t> out;
  // Each full group of four gives 3 bytes, and a tail adds at most 2 more.
  out.reserve(n / 4 * 3 + 2);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    std::uint32_t v = val(i) << 18 | val(i + 1) << 12 | val(i + 2) << 6 | val(i + 3);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  std::size_t rest = n - i;
  if (rest == 2) {
    // Two symbols hold 12 bits, but only 8 of them form the byte. The low 4 bits must be zero so
    // that each byte string has exactly one encoding.
    if (val(i + 1) & 0x0f) {
      fault = {"non-zero trailing bits", n - 1};
      return std::nullopt;
    }
    out.push_back(static_cast<std::uint8_t>(val(i) << 2 | val(i + 1) >> 4));
  } else if (rest == 3) {
    // Three symbols hold 18 bits for two bytes, so the low 2 bits must be zero.
    if (val(i + 2) & 0x03) {
      fault = {"non-zero trailing bits", n - 1};
      return std::nullopt;
    }
    std::uint32_t v = val(i) << 10 | val(i + 1) << 4 | val(i + 2) >> 2;
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace kavri::records
