#include "runner/window_geometry.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

namespace kavri::runner {

int ScaleToDpi(int value, int dpi) {
  // Integer arithmetic: value * dpi / 96 truncated toward zero, exact for
  // every DPI (a floating-point factor such as 120 / 96 is exact too, but
  // 110 / 96 is not).
  return static_cast<int>(static_cast<std::int64_t>(value) * dpi / kBaseDpi);
}

PhysicalRect ScaledWindowRect(Point origin, Size size, int dpi) {
  return PhysicalRect{{ScaleToDpi(origin.x, dpi), ScaleToDpi(origin.y, dpi)},
                      {ScaleToDpi(size.width, dpi), ScaleToDpi(size.height, dpi)}};
}

int QtPhysicalFor(int logical, double ratio) {
  // qRound of a double: round half away from zero.
  return static_cast<int>(std::lround(logical * ratio));
}

int QtLogicalFor(int physical, double ratio) {
  if (ratio <= 0) return physical;
  const int guess = static_cast<int>(std::lround(physical / ratio));
  int best = guess;
  int best_error = std::abs(QtPhysicalFor(guess, ratio) - physical);
  for (int candidate : {guess - 1, guess + 1}) {
    const int error = std::abs(QtPhysicalFor(candidate, ratio) - physical);
    if (error < best_error) {
      best = candidate;
      best_error = error;
    }
  }
  return best;
}

}  // namespace kavri::runner
