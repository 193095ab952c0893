#pragma once
// The engine's logging facade. Engine code logs through these functions with
// a module target ("kavri_core", "kavri_core::net", ...). With no sink
// installed (the C library) an event costs one atomic load.

#include <atomic>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace kavri::log {

enum class Level { error = 0, warn = 1, info = 2, debug = 3, trace = 4 };

std::string_view level_name(Level level);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(Level level, std::string_view target, std::string_view message) = 0;
};

// Installs the process-wide sink (nullptr removes it).
void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

namespace detail {
extern std::atomic<bool> g_has_sink;
void emit(Level level, std::string_view target, std::string_view message);
bool enabled(Level level, std::string_view target);
}  // namespace detail

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!detail::g_has_sink.load(std::memory_order_acquire)) return;
  if (!detail::enabled(level, target)) return;
  detail::emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  event(Level::debug, target, f, std::forward<Args>(args)...);
}

// Module targets.
inline constexpr std::string_view kCore = "kavri_core";
inline constexpr std::string_view kNet = "kavri_core::net";
inline constexpr std::string_view kSync = "kavri_core::sync";
inline constexpr std::string_view kDrop = "kavri_core::drop";
inline constexpr std::string_view kWatcher = "kavri_core::storage::watcher";

}  // namespace kavri::log
