/*
 * Checks four independent helpers: base64 text, hex ids, the message of an argument error and the
 * lookup of embedded resources. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/base64.h"
#include "common/errors.h"
#include "common/ids.h"
#include "common/resources.h"

namespace scrivette {
namespace {

TEST(Base64, RoundTripsAndRejectsMalformedText) {
  struct Case {
    std::string raw, enc;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {std::string("\0\xFF", 2), "AP8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64::Encode(c.raw), c.enc);
    auto d = base64::Decode(c.enc);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, c.raw);
  }
  // In turn: a length that is no multiple of four, too much padding, data after padding, a space,
  // and a character outside the alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v YQ==", "Zm*v"})
    EXPECT_FALSE(base64::Decode(bad).has_value()) << bad;
}

TEST(Ids, AreThirtyTwoLowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewHexId();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Errors, ArgumentErrorNamesTheParameter) {
  ArgumentError e("Value must be positive.", "width");
  EXPECT_STREQ(e.what(), "Value must be positive. (Parameter 'width')");
}

TEST(Resources, LookupIgnoresCaseAndSeparator) {
  const EmbeddedResource table[] = {
      {"a/Theme.json", "1"}, {"b/c.svg", "2"}, {"b_d", "3"}};
  EXPECT_EQ(FindResource(table, "A\\theme.JSON")->data, "1");
  EXPECT_EQ(FindResource(table, "b/C.svg")->data, "2");
  EXPECT_EQ(FindResource(table, "B_D")->data, "3");
  EXPECT_EQ(FindResource(table, "b/c"), nullptr);
}

}  // namespace
}  // namespace scrivette
