/*
 * Checks that deriving a theme with one changed colour leaves its source untouched, and that the
 * constructor stores strings unaltered.
 */
#include "theme/theme.h"

#include <gtest/gtest.h>

namespace scrivette {
namespace {

TEST(Theme, WithBackgroundLeavesTheOriginalAndSharesThePalette) {
  const Theme& dark = Theme::Dark();
  Theme black = dark.WithBackground("#000000");
  EXPECT_EQ(black.Name(), "dark");
  EXPECT_EQ(black.Foreground(), "#d4d4d4");
  EXPECT_EQ(black.Background(), "#000000");
  EXPECT_EQ(dark.Background(), "#1e1e1e");
  // Compares addresses, not contents, so a derived theme holding its own equal copy of the palette
  // would fail.
  EXPECT_EQ(&black.AnsiPalette(), &dark.AnsiPalette());
  Theme fg = dark.WithForeground("#010203");
  EXPECT_EQ(fg.Foreground(), "#010203");
  EXPECT_EQ(fg.Background(), "#1e1e1e");
}

TEST(Theme, KeepsAnyStringsVerbatim) {
  // Background comes before foreground in the arguments; lower-casing or expanding "#ABC" would
  // break the check below.
  Theme t("x", "not a colour", "#ABC", {"a", "b"});
  EXPECT_EQ(t.Background(), "not a colour");
  EXPECT_EQ(t.Foreground(), "#ABC");
  ASSERT_EQ(t.AnsiPalette().size(), 2u);
  EXPECT_EQ(t.AnsiPalette()[1], "b");
  EXPECT_EQ(Theme::Dark().AnsiPalette().size(), 16u);
  EXPECT_EQ(Theme::Dark().AnsiPalette()[9], "#f14c4c");
}

}  // namespace
}  // namespace scrivette
