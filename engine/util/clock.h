#pragma once
// Wall clock in Unix seconds, with an override that tests can set.

#include <cstdint>
#include <optional>

namespace kavri::clock {

// Whole seconds since the Unix epoch (fractions dropped); nullopt when the
// clock reads earlier than the epoch.
std::optional<std::uint64_t> unix_seconds();

// Nanoseconds since the Unix epoch (0 before the epoch).
std::uint64_t unix_nanos();

// Tests: pin the clock to `seconds` (negative means before 1970). Passing
// nullopt returns to the system clock. Affects every thread.
void set_for_testing(std::optional<std::int64_t> seconds);

}  // namespace kavri::clock
