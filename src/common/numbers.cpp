#include "common/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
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

}  // namespace

void AppendMaxDecimals(std::string& out, double value, int max_decimals) {
  if (AppendNonFinite(out, value)) return;
  // 15 significant digits first, like the invariant custom formats do; this
  // keeps 8.399999999999999 from turning into 8.4 only by accident.
  // to_chars with a precision writes what printf's "%.14e" writes, without
  // printf's cost (a long still formats a few numbers per row).
  char buf[64];
  auto written = std::to_chars(buf, buf + sizeof buf - 1, std::fabs(value),
                               std::chars_format::scientific, 14);
  *written.ptr = '\0';
  // buf: d.dddddddddddddde[+-]XX
  std::string digits;
  digits.reserve(15);
  digits.push_back(buf[0]);
  digits.append(buf + 2, 14);
  int exp = std::atoi(buf + 17);
  // Value = 0.digits * 10^(exp+1). Position of the decimal point within
  // digits: point_pos digits before the point.
  int point_pos = exp + 1;
  // Build a plain decimal string with enough digits to round.
  std::string int_part, frac_part;
  if (point_pos <= 0) {
    int_part = "0";
    frac_part.assign(static_cast<size_t>(-point_pos), '0');
    frac_part += digits;
  } else if (point_pos >= static_cast<int>(digits.size())) {
    int_part = digits;
    int_part.append(static_cast<size_t>(point_pos) - digits.size(), '0');
  } else {
    int_part = digits.substr(0, static_cast<size_t>(point_pos));
    frac_part = digits.substr(static_cast<size_t>(point_pos));
  }
  // Round half away from zero at max_decimals.
  if (static_cast<int>(frac_part.size()) > max_decimals) {
    bool round_up = frac_part[static_cast<size_t>(max_decimals)] >= '5';
    frac_part.resize(static_cast<size_t>(max_decimals));
    if (round_up) {
      std::string all = int_part + frac_part;
      int i = static_cast<int>(all.size()) - 1;
      while (i >= 0) {
        if (all[static_cast<size_t>(i)] == '9') {
          all[static_cast<size_t>(i)] = '0';
          --i;
        } else {
          ++all[static_cast<size_t>(i)];
          break;
        }
      }
      if (i < 0) all.insert(all.begin(), '1');
      int_part = all.substr(0, all.size() - frac_part.size());
      frac_part = all.substr(all.size() - frac_part.size());
    }
  }
  while (!frac_part.empty() && frac_part.back() == '0') frac_part.pop_back();
  size_t nz = int_part.find_first_not_of('0');
  int_part = nz == std::string::npos ? "0" : int_part.substr(nz);
  bool is_zero = int_part == "0" && frac_part.empty();
  if (value < 0 && !is_zero) out.push_back('-');
  out += int_part;
  if (!frac_part.empty()) {
    out.push_back('.');
    out += frac_part;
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
  // Shortest round-trip digits in scientific form, then laid out.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value,
                           std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  bool neg = sci[0] == '-';
  if (neg) sci.erase(0, 1);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits.push_back(c);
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
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v,
                             std::chars_format::general);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return false;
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
