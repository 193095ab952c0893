#pragma once
// The main window's geometry rule: logical units (96 per inch) times the
// monitor's DPI / 96, truncated toward zero, in physical pixels. Pure
// functions, so that the rule is tested on its own.

namespace kavri::runner {

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct PhysicalRect {
  Point origin;
  Size size;
  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// The DPI that counts as 100 %.
inline constexpr int kBaseDpi = 96;

// `value` logical units at `dpi`, truncated toward zero.
int ScaleToDpi(int value, int dpi);

// The window rectangle in physical pixels for `origin` and `size` in
// logical units on a monitor of `dpi`.
PhysicalRect ScaledWindowRect(Point origin, Size size, int dpi);

// Qt places a window at its logical coordinates times the screen's device
// pixel ratio, rounded to the nearest pixel (relative to the screen's
// origin). The logical coordinate that Qt turns into `physical` at `ratio`;
// when no whole logical value gives it exactly (ratios that are not a
// whole number of pixels per unit), the one that comes nearest.
int QtLogicalFor(int physical, double ratio);

// What Qt computes from `logical` at `ratio`.
int QtPhysicalFor(int logical, double ratio);

}  // namespace kavri::runner
