// Texts crossing the C boundary.
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "c_api/boundary.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace kavri::ffi {


std::optional<std::string> read_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

std::string read_text_or_empty(const char* text) {
  auto read = read_text(text);
  return read ? std::move(*read) : std::string();
}

namespace {

bool is_white_space(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0a: case 0x0b: case 0x0c: case 0x0d: case 0x20:
    case 0x85: case 0xa0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200a;
  }
}

// Decodes the code point starting at `i` of valid UTF-8 and its length.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  if (c < 0xe0) {
    len = 2;
    return (c & 0x1f) << 6 | (b(1) & 0x3f);
  }
  if (c < 0xf0) {
    len = 3;
    return (c & 0x0f) << 12 | (b(1) & 0x3f) << 6 | (b(2) & 0x3f);
  }
  len = 4;
  return (c & 0x07) << 18 | (b(1) & 0x3f) << 12 | (b(2) & 0x3f) << 6 | (b(3) & 0x3f);
}

// Start of the code point that ends just before `end` in valid UTF-8.
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return i;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len;
    if (!is_white_space(decode_at(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = previous_start(text, end);
    std::size_t len;
    if (!is_white_space(decode_at(text, start, len))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

char* to_c_string(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nullptr;
  // malloc, so that kavri_free_string can release it whatever allocator the
  // caller's C++ runtime uses.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

std::string current_error_message() {
  try {
    throw;
  } catch (const Error& e) {
    return e.message();
  } catch (const std::filesystem::filesystem_error& e) {
    return e.code().message();
  } catch (const std::system_error& e) {
    return e.code().message();
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace kavri::ffi
