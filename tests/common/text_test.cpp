/*
 * Checks the UTF-8 decoder, which carries an unfinished sequence from one Decode call to the next
 * until Flush ends it, and the helpers that convert between byte and UTF-16 positions, trim and
 * compare text. Broken input is expected to come out as U+FFFD.
 */
#include "common/text.h"

#include <gtest/gtest.h>

namespace scrivette::text {
namespace {

TEST(Utf8Decoder, SplitSequencesJoinAcrossEveryChunkSize) {
  // é (2 bytes), € (3 bytes), 😀 (4 bytes), then an invalid byte.
  const std::string input = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\xFF" "e";
  const std::string expected = "a\xC3\xA9" "b\xE2\x82\xAC" "c\xF0\x9F\x98\x80" "d\xEF\xBF\xBD" "e";
  // One byte at a time cuts every longer sequence at each possible place; 100 takes the whole
  // input at once.
  for (size_t chunk : {1u, 2u, 3u, 5u, 100u}) {
    Utf8Decoder d;
    std::string out;
    for (size_t i = 0; i < input.size(); i += chunk)
      d.Decode(std::string_view(input).substr(i, chunk), out);
    d.Flush(out);
    EXPECT_EQ(out, expected) << "chunk " << chunk;
  }
}

TEST(Utf8Decoder, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong lead
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82" "x", "\xEF\xBF\xBDx"},                   // truncated then ASCII
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The number of replacements matters: E2 82 is a valid beginning and becomes one, while A0
  // cannot follow ED, so each of those three bytes gets its own.
  for (const auto& c : cases) {
    Utf8Decoder d;
    std::string out;
    d.Decode(c.in, out);
    d.Flush(out);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(SanitizeUtf8(c.in), c.out);
    EXPECT_FALSE(IsValidUtf8(c.in));
  }
}

TEST(Utf8Decoder, PendingPartialIsFlushedAsOneReplacement) {
  Utf8Decoder d;
  std::string out;
  d.Decode("x\xF0\x9F", out);
  EXPECT_TRUE(d.HasPending());
  EXPECT_EQ(out, "x");
  d.Flush(out);
  EXPECT_EQ(out, "x\xEF\xBF\xBD");
}

// The emoji takes bytes 1 to 4 and units 1 and 2, so b is byte 5 and unit 3. Positions inside it
// fall back to its start, and one past the end gives the size.
TEST(Utf16, CountsAndCutsWithoutSplittingCodePoints) {
  const std::string s = "a\xF0\x9F\x98\x80" "b";  // a😀b: 4 units
  EXPECT_EQ(Utf16Length(s), 4u);
  EXPECT_EQ(Utf8PrefixBytesForUtf16(s, 1), 1u);
  EXPECT_EQ(Utf8PrefixBytesForUtf16(s, 2), 1u);  // would split the pair
  EXPECT_EQ(Utf8PrefixBytesForUtf16(s, 3), 5u);
  EXPECT_EQ(Utf16OffsetOfByte(s, 5), 3u);
  EXPECT_EQ(Utf16OffsetOfByte(s, 3), 1u);  // inside the emoji
  EXPECT_EQ(ByteOffsetOfUtf16(s, 3), 5u);
  EXPECT_EQ(ByteOffsetOfUtf16(s, 2), 1u);  // inside the pair
  EXPECT_EQ(ByteOffsetOfUtf16(s, 99), s.size());
}

TEST(Text, TrimAndCaseHelpers) {
  EXPECT_EQ(Trim("  a b\t\r\n"), "a b");
  EXPECT_TRUE(IsBlank(" \t"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(EqualsIgnoreCase("PNG", "png"));
  EXPECT_TRUE(EndsWithIgnoreCase("out.SVG", ".svg"));
  EXPECT_FALSE(StartsWithIgnoreCase("ab", "abc"));
}

}  // namespace
}  // namespace scrivette::text
