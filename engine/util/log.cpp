/*
 * Holds the process-wide sink behind a mutex and mirrors whether one is installed in an atomic
 * flag, which event() in the header checks before taking the lock. enabled and emit each copy the
 * shared_ptr under the lock, so a sink replaced meanwhile stays alive until the call returns.
 */
#include "engine/util/log.h"

#include <mutex>

namespace kavri::log {

namespace detail {
std::atomic<bool> g_has_sink{false};
}

namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "?";
}

void set_sink(std::shared_ptr<Sink> s) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(s);
  // This release store pairs with the acquire load in event().
  detail::g_has_sink.store(g_sink != nullptr, std::memory_order_release);
}

std::shared_ptr<Sink> sink() {
  std::lock_guard lock(g_mutex);
  return g_sink;
}

namespace detail {
bool enabled(Level level, std::string_view target) {
  auto s = sink();
  return s && s->enabled(level, target);
}
void emit(Level level, std::string_view target, std::string_view message) {
  if (auto s = sink()) s->write(level, target, message);
}
}  // namespace detail

}  // namespace kavri::log
