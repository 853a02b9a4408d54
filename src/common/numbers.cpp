#include "common/numbers.h"

#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace scrivette::numbers {
namespace {

bool AppendNonFinite(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
    return true;
  }
  return false;
}

// Digits of a positive finite double, most significant first, and the power
// of ten of the first one. Formatting goes through fmt rather than
// std::to_chars, whose floating-point code asks the math library for the
// rounding mode.
struct Decimal {
  char digits[40];
  int count = 0;
  int exponent = 0;
};

// Reads fmt's text of a number ("123.45", "0.00012", "1.5e+16", what "{}"
// or "{:.14e}" writes; ended by a NUL at `end`) into digits without leading
// zeros and their power.
void ReadDecimal(const char* text, const char* end, bool keep_trailing_zeros, Decimal& out) {
  const char* e = std::find(text, end, 'e');
  int before_point = 0;
  bool point = false;
  int leading_zeros = 0;
  out.count = 0;
  for (const char* p = text; p != e; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    if (!point) ++before_point;
    if (out.count == 0 && *p == '0') {
      ++leading_zeros;
      continue;
    }
    out.digits[out.count++] = *p;
  }
  out.exponent = before_point - 1 + (e != end ? std::atoi(e + 1) : 0) - leading_zeros;
  if (!keep_trailing_zeros) {
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
  }
}

// The shortest digits that read back to `value`.
void ShortestDecimal(double value, Decimal& out) {
  char text[48];
  char* end = fmt::format_to(text, "{}", value);
  *end = '\0';
  ReadDecimal(text, end, false, out);
}

// `value` rounded to 15 significant digits, as printf's "%.14e" rounds.
void FifteenDigitDecimal(double value, Decimal& out) {
  // The shortest digits of a normal double lie within half a unit in its
  // last place of it, much less than half a unit of the fifteenth digit.
  // When there are 15 of them or fewer they are the rounded value itself.
  // With 16 or 17, no point half way between two 15-digit numbers lies
  // strictly between them and the value (it would be a closer or shorter
  // representation), so rounding them rounds the value; only digits that
  // end on that point, a sixteenth digit 5, leave it to the exact value. A
  // subnormal's places are too coarse for any of this.
  if (value >= std::numeric_limits<double>::min()) {
    ShortestDecimal(value, out);
    if (out.count <= 15) {
      std::fill(out.digits + out.count, out.digits + 15, '0');
      out.count = 15;
      return;
    }
    if (!(out.count == 16 && out.digits[15] == '5')) {
      // Shortest digits end in no zero, so a 5 with a digit after it is
      // past half way.
      const bool up = out.digits[15] >= '5';
      out.count = 15;
      if (up) {
        int i = 14;
        while (i >= 0 && out.digits[i] == '9') out.digits[i--] = '0';
        if (i >= 0) {
          ++out.digits[i];
        } else {
          out.digits[0] = '1';
          ++out.exponent;
        }
      }
      return;
    }
  }
  char text[48];
  char* end = fmt::format_to(text, "{:.14e}", value);
  *end = '\0';
  ReadDecimal(text, end, true, out);
}

}  // namespace

void AppendMaxDecimals(std::string& out, double value, int max_decimals) {
  if (AppendNonFinite(out, value)) return;
  // 15 significant digits first, like the invariant custom formats do; this
  // keeps 8.399999999999999 from turning into 8.4 only by accident.
  if (value == 0) {
    out.push_back('0');
    return;
  }
  Decimal decimal;
  FifteenDigitDecimal(std::fabs(value), decimal);
  // The digit worth 10^place: digits[0] is worth 10^exponent.
  auto digit = [&](int place) {
    const int k = decimal.exponent - place;
    return k >= 0 && k < 15 ? decimal.digits[k] : '0';
  };
  max_decimals = std::max(max_decimals, 0);
  // Places from the highest (the units at least) down to the last kept
  // decimal, with room in front for a carry; laid out without allocating.
  const int high = std::max(decimal.exponent, 0);
  const int low = -max_decimals;
  const size_t count = static_cast<size_t>(high - low + 1);
  char local[400];
  std::string spill;
  char* kept = local;
  if (count + 1 > sizeof local) {
    spill.resize(count + 1);
    kept = spill.data();
  }
  kept[0] = '0';
  for (int place = high; place >= low; --place) kept[1 + high - place] = digit(place);
  // Half away from zero at the last kept decimal: on the magnitude, up.
  if (digit(low - 1) >= '5') {
    size_t i = count;
    while (kept[i] == '9') kept[i--] = '0';
    ++kept[i];
  }
  // kept[0 .. count - max_decimals] is the whole part, carry included.
  size_t whole_end = count + 1 - static_cast<size_t>(max_decimals);
  size_t first = 0;
  while (first + 1 < whole_end && kept[first] == '0') ++first;
  size_t last = count + 1;
  while (last > whole_end && kept[last - 1] == '0') --last;
  const bool is_zero = first + 1 == whole_end && kept[first] == '0' && last == whole_end;
  if (value < 0 && !is_zero) out.push_back('-');
  out.append(kept + first, whole_end - first);
  if (last > whole_end) {
    out.push_back('.');
    out.append(kept + whole_end, last - whole_end);
  }
}

std::string FormatMaxDecimals(double value, int max_decimals) {
  std::string s;
  AppendMaxDecimals(s, value, max_decimals);
  return s;
}

void AppendRoundTrip(std::string& out, double value) {
  if (AppendNonFinite(out, value)) return;
  if (value == 0) {
    out.push_back('0');
    return;
  }
  // Shortest round-trip digits, then laid out.
  const bool neg = value < 0;
  Decimal decimal;
  ShortestDecimal(std::fabs(value), decimal);
  std::string digits(decimal.digits, static_cast<size_t>(decimal.count));
  const int exp = decimal.exponent;
  if (neg) out.push_back('-');
  if (exp < -4 || exp >= 15) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('E');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  int point = exp + 1;  // digits before the point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= static_cast<int>(digits.size())) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
}

std::string FormatRoundTrip(double value) {
  std::string s;
  AppendRoundTrip(s, value);
  return s;
}

namespace {
std::string_view TrimAscii(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || (t.front() >= '\t' && t.front() <= '\r')))
    t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || (t.back() >= '\t' && t.back() <= '\r')))
    t.remove_suffix(1);
  return t;
}
}  // namespace

bool TryParseDouble(std::string_view text, double& value) {
  text = TrimAscii(text);
  if (text.empty()) return false;
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  // Only plain decimal forms: digits, one point, optional exponent.
  bool any_digit = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      any_digit = true;
      continue;
    }
    if (c == '-' && i == 0) continue;
    if (c == '.' || c == 'e' || c == 'E') continue;
    if ((c == '+' || c == '-') && i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E'))
      continue;
    return false;
  }
  if (!any_digit) return false;
  // The C library's reader in the C locale rather than std::from_chars,
  // whose floating-point reader asks the math library for the rounding
  // mode. Both round correctly; out of range is refused as from_chars
  // refuses it: an overflow, or a zero from digits that are not all zeros.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  if (c_locale == static_cast<locale_t>(nullptr)) return false;
  const std::string terminated(text);
  char* end = nullptr;
  const double v = strtod_l(terminated.c_str(), &end, c_locale);
  if (end != terminated.c_str() + terminated.size() || std::isinf(v)) return false;
  if (v == 0) {
    for (char c : terminated) {
      if (c == 'e' || c == 'E') break;
      if (c >= '1' && c <= '9') return false;
    }
  }
  value = v;
  return true;
}

bool TryParseInt64(std::string_view text, int64_t& value) {
  text = TrimAscii(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return false;
  int64_t v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
  value = v;
  return true;
}

bool TryParseInt(std::string_view text, int& value) {
  int64_t v;
  if (!TryParseInt64(text, v)) return false;
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace scrivette::numbers
