#include "common/numbers.h"

#include <gtest/gtest.h>

namespace scrivette::numbers {
namespace {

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
