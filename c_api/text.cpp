// Texts crossing the C boundary.
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "c_api/boundary.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace kavri::ffi {


// Bytes that are not valid UTF-8 give no value, just like a null pointer, so callers can refuse
// both. The bytes are copied, so nothing refers to the caller's buffer afterwards.
std::optional<std::string> read_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (!valid_utf8(view)) return std::nullopt;
  return std::string(view);
}

// Null and invalid input both become an empty string here, so the caller cannot tell them apart
// from an empty text.
std::string read_text_or_empty(const char* text) {
  auto read = read_text(text);
  return read ? std::move(*read) : std::string();
}

char* to_c_string(std::string_view text) {
  // A C reader would stop at an embedded NUL and see a cut-off text, so such a text yields null
  // instead.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  // malloc, so that kavri_free_string can release it whatever allocator the
  // caller's C++ runtime uses.
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) std::abort();
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

// Must run inside a catch block, since the bare throw rethrows the exception being handled.
// filesystem_error comes before system_error so that its code's message is chosen. An exception of
// any other type leaves this function.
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
