// Number formatting with the invariant rules the output formats use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace scrivette::numbers {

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
