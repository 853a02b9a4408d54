// Number formatting with the invariant rules the output formats use.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

// The numbers of this file need nothing of the math library, and the
// program's code calls nothing else of it: the program does not load it,
// one shared library fewer to map and bind at every start.
namespace scrivette::numbers {

// Rounding to whole numbers: each gives exactly what the standard function
// it names gives, signed zeros, infinities and NaN included. The program
// never leaves the default rounding mode, in which nearbyint halves to even.
// (fabs and copysign are bit operations the compiler writes inline.)
namespace detail {
// 2^52: every double from here on is whole, and below it adding and taking
// it away again rounds to a whole number.
inline constexpr double kWholeFrom = 4503599627370496.0;
}  // namespace detail

// std::nearbyint: halves to even.
inline double RoundHalfToEven(double x) {
  const double a = std::fabs(x);
  if (!(a < detail::kWholeFrom)) return x;
  return std::copysign((a + detail::kWholeFrom) - detail::kWholeFrom, x);
}

// std::floor.
inline double Floor(double x) {
  if (!(std::fabs(x) < detail::kWholeFrom)) return x;
  const double r = RoundHalfToEven(x);
  return r > x ? r - 1.0 : r;
}

// std::round: halves away from zero.
inline double RoundHalfAwayFromZero(double x) {
  const double a = std::fabs(x);
  if (!(a < detail::kWholeFrom)) return x;
  double r = Floor(a);
  // Exact, as r <= a < r + 1.
  if (a - r >= 0.5) r += 1.0;
  return std::copysign(r, x);
}

// Fixed-point with at most `max_decimals` decimals: the value is first
// rounded to 15 significant digits, then to `max_decimals` places, half away
// from zero; trailing zeros and a bare point are dropped; "-0" is written
// "0". NaN and infinities are written "NaN", "Infinity", "-Infinity".
std::string FormatMaxDecimals(double value, int max_decimals);
void AppendMaxDecimals(std::string& out, double value, int max_decimals);

// "0.###": lengths and coordinates.
inline std::string Format3(double v) { return FormatMaxDecimals(v, 3); }
// "0.######": animation key times.
inline std::string Format6(double v) { return FormatMaxDecimals(v, 6); }

// Shortest text that reads back to the same double ("R"-style): whole
// numbers without a point, exponent form from 1E-05 down and from 1E+15 up,
// written like "1E-05" and "1E+15".
std::string FormatRoundTrip(double value);
void AppendRoundTrip(std::string& out, double value);

// Invariant-culture parsing: optional sign, digits, optional fraction and
// exponent; leading and trailing ASCII white space allowed. No thousands
// separators, no hex.
bool TryParseDouble(std::string_view text, double& value);
bool TryParseInt(std::string_view text, int& value);
bool TryParseInt64(std::string_view text, int64_t& value);

}  // namespace scrivette::numbers
