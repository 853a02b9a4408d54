#include "common/numbers.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace scrivette::numbers {
namespace {

// Doubles of every kind: the edges of rounding and of the formats, every
// magnitude (subnormals included), and the sums and products of short
// decimals that make up lengths and coordinates.
std::vector<double> SampleDoubles() {
  std::vector<double> values = {
      0.0, 0.5, 1.5, 2.5, 0.49999999999999994, 4503599627370495.5, 4503599627370496.0, 4503599627370497.0,
      9007199254740993.0, 1e15, 1e16, 999999999999999.9, 1e23, 9.9999999999999992e22, 9.9999999999999995e-05, 1e-5,
      0.1, 0.3, 0.1 + 0.2, 58.800000000000004, 8.399999999999999, 1.0 / 3, 2.0 / 3, 123.4565, 0.0005, 1e300,
      std::numeric_limits<double>::min(), std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
      2.2250738585072009e-308,
      // Shortest digits that end half way between two 15-digit numbers.
      797.1469914312045, 289.3051677469265, 961.4779889500835};
  std::mt19937_64 random(20);
  for (int i = 0; i < 15000; ++i) {
    uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 2098) - 1127));
    values.push_back(static_cast<double>(random() % 2000000) / 1000.0);
    values.push_back(static_cast<double>(random() % 100000) * 8.4 / 7.0);
    values.push_back(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 2.0);
  }
  const size_t count = values.size();
  for (size_t i = 0; i < count; ++i) values.push_back(-values[i]);
  return values;
}

// Digits without leading or trailing zeros, and the power of ten of the
// first, of a decimal number in any layout ("0.00125", "1.25e-03", "125").
std::pair<std::string, int> DigitsOf(std::string_view text) {
  size_t e = text.find_first_of("eE");
  int exponent = e == std::string_view::npos ? 0 : std::atoi(std::string(text.substr(e + 1)).c_str());
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  size_t point = mantissa.find('.');
  int before_point = static_cast<int>(point == std::string_view::npos ? mantissa.size() : point);
  std::string digits;
  for (char c : mantissa) {
    if (c == '.') continue;
    if (digits.empty() && c == '0') {
      --before_point;
      continue;
    }
    digits.push_back(c);
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return {digits, before_point - 1 + exponent};
}

// The whole-number rounding matches the math library's, bit for bit.
TEST(Numbers, RoundingMatchesTheMathLibrary) {
  std::vector<double> values = SampleDoubles();
  for (double v : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), -0.0}) {
    values.push_back(v);
  }
  auto same = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
  };
  for (double v : values) {
    ASSERT_TRUE(same(RoundHalfAwayFromZero(v), std::round(v))) << v;
    ASSERT_TRUE(same(RoundHalfToEven(v), std::nearbyint(v))) << v;
    ASSERT_TRUE(same(Floor(v), std::floor(v))) << v;
  }
}

// The round trip writes the shortest digits that read back, as
// std::to_chars finds them; the fixed-point format first rounds to the 15
// significant digits printf's "%.14e" writes.
TEST(Numbers, FormatsCarryTheDigitsOfTheStandardFormatters) {
  for (double v : SampleDoubles()) {
    if (v == 0) continue;
    std::string round_trip = FormatRoundTrip(v);
    char shortest[64];
    *std::to_chars(shortest, shortest + sizeof shortest - 1, v, std::chars_format::scientific).ptr = '\0';
    ASSERT_EQ(DigitsOf(round_trip), DigitsOf(shortest)) << round_trip << " " << shortest;
    ASSERT_EQ(std::strtod(round_trip.c_str(), nullptr), v) << round_trip;
    // Twenty places show all fifteen digits of anything from 1e-5 up.
    if (std::fabs(v) < 1e-5 || std::fabs(v) > 1e300) continue;
    char fifteen[64];
    std::snprintf(fifteen, sizeof fifteen, "%.14e", v);
    std::string fixed = FormatMaxDecimals(v, 20);
    ASSERT_EQ(DigitsOf(fixed), DigitsOf(fifteen)) << fixed << " " << fifteen;
  }
}

// Accepted and refused as std::from_chars accepts and refuses them, to the
// same bits: out of range (an overflow, or digits that are not all zeros
// underflowing to zero) is refused, a subnormal read.
TEST(Numbers, ParsingMatchesFromChars) {
  auto reference = [](std::string_view text, double& value) {
    auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    return result.ec == std::errc() && result.ptr == text.data() + text.size();
  };
  std::vector<std::string> texts = {"1e400", "-1e400", "1e-400", "0.000000000001e-320", "4.9e-324", "2.4e-324",
                                    "1e-310", "0e999", "-0", "00000", "1.", ".5", "-.5", "1e", "e1", "1e+", "1..2",
                                    "1.7976931348623157e308", "1.7976931348623159e308", "9007199254740993"};
  std::mt19937_64 random(21);
  const char alphabet[] = "0123456789.eE-";
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    for (int k = 1 + static_cast<int>(random() % 12); k > 0; --k) text += alphabet[random() % (sizeof alphabet - 1)];
    texts.push_back(text);
  }
  for (double v : SampleDoubles()) {
    char text[64];
    std::snprintf(text, sizeof text, texts.size() % 2 ? "%.17g" : "%.4e", v);
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    double expected = 1;
    double got = 2;
    bool accepted = reference(text, expected);
    ASSERT_EQ(TryParseDouble(text, got), accepted) << text;
    if (accepted) {
      ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << text;
    }
  }
}

TEST(Numbers, MaxDecimalsFormats) {
  struct Case {
    double v;
    int d;
    const char* want;
  } cases[] = {
      {13.2, 3, "13.2"},       {8.399999, 3, "8.4"},    {0.0004, 3, "0"},
      {-0.0004, 3, "0"},       {-0.0, 3, "0"},          {0.0005, 3, "0.001"},
      {-0.0005, 3, "-0.001"},  {2.5, 0, "3"},           {-2.5, 0, "-3"},
      {840, 3, "840"},         {1e16, 3, "10000000000000000"},
      {0.1 + 0.2, 3, "0.3"},   {1.0 / 3.0, 6, "0.333333"},
      {0.9999996, 6, "1"},     {123.4565, 3, "123.457"}, {-12.34, 3, "-12.34"},
      {8.399999999999999, 3, "8.4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatMaxDecimals(c.v, c.d), c.want) << c.v;
}

TEST(Numbers, RoundTripFormats) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},           {1, "1"},          {-3, "-3"},       {0.1, "0.1"},
      {1.5, "1.5"},       {0.0001, "0.0001"}, {0.00001, "1E-05"},
      {1e15, "1E+15"},    {123456789012345, "123456789012345"},
      {1.25e-7, "1.25E-07"}, {1e100, "1E+100"}, {2.000001, "2.000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRoundTrip(c.v), c.want) << c.v;
}

TEST(Numbers, InvariantParsing) {
  double d;
  EXPECT_TRUE(TryParseDouble(" 1.5 ", d));
  EXPECT_EQ(d, 1.5);
  EXPECT_TRUE(TryParseDouble("-2e3", d));
  EXPECT_EQ(d, -2000);
  EXPECT_TRUE(TryParseDouble(".5", d));
  for (const char* bad : {"", "1,5", "0x10", "abc", "1.5x", "++1", "inf", "nan"})
    EXPECT_FALSE(TryParseDouble(bad, d)) << bad;
  int i;
  EXPECT_TRUE(TryParseInt("+42", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(TryParseInt("4.2", i));
  EXPECT_FALSE(TryParseInt("99999999999", i));
}

}  // namespace
}  // namespace scrivette::numbers
