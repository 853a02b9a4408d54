/*
 * Checks the lowest layer of the SVG output: number formatting, text escaping, and the writer that
 * appends to a string or to a stream. The same calls must give the same bytes for both targets,
 * with stream output complete only after Flush.
 */
#include "svg/svg_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "common/errors.h"

namespace scrivette::svg {
namespace {

// Values are rounded, then lose trailing zeros and the sign of a zero: 8.399999 gives "8.4" and
// -0.0004 gives "0". Append takes the number of decimals as its second argument, so 1e-7 at six
// decimals is also "0".
TEST(SvgWriterTest, NumbersUseAtMostThreeDecimals) {
  const std::pair<double, const char*> cases[] = {
      {13.2, "13.2"},      {8.399999, "8.4"},   {0.0004, "0"},
      {-0.0004, "0"},      {-2.5, "-2.5"},      {840, "840"},
      {1.0005, "1.001"},   {100000, "100000"}, {-0.0, "0"},
      {8.4 * 3, "25.2"},   {18 * 0.5, "9"},     {1234567.891, "1234567.891"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Format(value), text);
  }
  std::string out;
  SvgWriter w(out);
  w.Append(1.0 / 3, 6).Append(';').Append(1e-7, 6).Append(';').Append(42).Append(';')
      .Append(static_cast<int64_t>(-7));
  EXPECT_EQ(out, "0.333333;0;42;-7");
}

TEST(SvgWriterTest, EscapesMarkupAndReplacesCharactersXmlForbids) {
  const std::pair<std::string, std::string> cases[] = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"esc\x1b[0m", "esc\xEF\xBF\xBD[0m"},
      {"bell\x07", "bell\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE|\xEF\xBF\xBF", "\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"bad\xC3", "bad\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"été ✓ 😀", "été ✓ 😀"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(EscapeText(input), expected);
  }
}

TEST(SvgWriterTest, StreamModeWritesTheSameTextInBlocks) {
  std::ostringstream stream;
  std::string direct;
  {
    SvgWriter a(stream);
    SvgWriter b(direct);
    // At 13 bytes or more a round, this writes over 650,000 bytes, enough to send blocks out
    // before the flush.
    for (int i = 0; i < 50000; ++i) {
      a.Append("<rect x=\"").Append(i * 0.1).Append("\"/>");
      b.Append("<rect x=\"").Append(i * 0.1).Append("\"/>");
    }
    // Before the final flush the stream holds whole blocks only.
    EXPECT_LT(stream.str().size(), direct.size());
    a.Flush();
  }
  EXPECT_EQ(stream.str(), direct);
}

TEST(SvgWriterTest, FailedStreamIsAnIoError) {
  std::ostringstream stream;
  stream.setstate(std::ios::badbit);
  SvgWriter w(stream);
  // Append only buffers this byte, so the failure shows up at Flush.
  w.Append("x");
  EXPECT_THROW(w.Flush(), IoError);
}

}  // namespace
}  // namespace scrivette::svg
