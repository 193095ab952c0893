#pragma once
// What the exports share: the engine handle, the text rules at the C
// boundary and the one catch-all that keeps exceptions inside the library.

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "engine/node.h"
#include "engine/storage/watcher.h"
#include "engine/util/runtime.h"

// The object behind the C interface's opaque pointer. Members are released in
// the order kavri_destroy spells out; the runtime is declared first so that,
// were the handle destroyed any other way, it would still go last.
struct EngineHandle {
  std::unique_ptr<kavri::Runtime> runtime;
  std::shared_ptr<kavri::Node> node;
  std::mutex watchers_mutex;  // held for one insertion or removal only
  std::map<std::string, kavri::storage::FolderWatcher> watchers;
};

namespace kavri::ffi {


// Reads a NUL-terminated text from the caller. nullopt for NULL or for bytes
// that are not UTF-8.
std::optional<std::string> read_text(const char* text);

// Reads a text that counts as empty when it is not UTF-8 (NULL must have
// been refused before).
std::string read_text_or_empty(const char* text);

// A new C string for the caller, released by kavri_free_string. NULL when
// `text` holds a NUL byte. Exhausted memory ends the process.
char* to_c_string(std::string_view text);

// The outermost message of the exception in flight: kavri::Error's message,
// the system's text for a system error, what() for anything else derived
// from std::exception. Must be called inside a catch block.
std::string current_error_message();

// Runs `body` and turns any exception into `fallback`: nothing unwinds out of
// an export. Running out of memory cannot be reported and ends the process.
template <class T, class F>
T guarded(T fallback, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (...) {
    return fallback;
  }
}

template <class F>
void guarded_void(F&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    std::abort();
  } catch (...) {
  }
}

}  // namespace kavri::ffi
