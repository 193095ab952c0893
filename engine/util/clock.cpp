/*
 * Reads the system clock in Unix seconds or nanoseconds, unless a test has pinned seconds in one
 * process-wide atomic; unix_nanos ignores that pin.
 */
#include "engine/util/clock.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace kavri::clock {
namespace {
// The minimum int64 stands for no pin, so set_for_testing cannot pin that exact value.
constexpr std::int64_t kUnset = std::numeric_limits<std::int64_t>::min();
std::atomic<std::int64_t> g_fixed{kUnset};
}  // namespace

std::optional<std::uint64_t> unix_seconds() {
  std::int64_t fixed = g_fixed.load(std::memory_order_relaxed);
  std::int64_t secs;
  if (fixed != kUnset) {
    secs = fixed;
  } else {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    if (d.count() < 0) return std::nullopt;
    secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  }
  // A pinned negative value also yields nullopt, like a pre-epoch clock; pinning -5 gives nullopt.
  if (secs < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_nanos() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

void set_for_testing(std::optional<std::int64_t> seconds) {
  g_fixed.store(seconds ? *seconds : kUnset, std::memory_order_relaxed);
}

}  // namespace kavri::clock
