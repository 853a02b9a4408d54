#include "terminal/scrollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "terminal/packed_style.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

using testing_util::Term;

// The history costs about what it holds: a blank row next to nothing, a
// short line about its length, whatever the width of the screen.
TEST(ScrollbackTest, RowsCostWhatTheyHold) {
  struct Case {
    const char* line;      // printed, then CR LF
    size_t rows;
    double bytes_per_row;  // at most, records and index together
  } cases[] = {
      {"", 1000000, 1.2},
      {"y", 500000, 2.2},
      {"ab", 500000, 3.2},
      {"a line of plain text that is forty long", 100000, 41.2},
      {"\x1b[1;31merror:\x1b[0m something", 100000, 30},
      {"\xE4\xB8\xAD\xE6\x96\x87 wide", 100000, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Term t(200, 4);
    const std::string line = std::string(c.line) + "\r\n";
    std::string chunk;
    for (int i = 0; i < 64; ++i) chunk += line;
    for (size_t i = 0; i < c.rows / 64; ++i) t << chunk;
    const size_t rows = t.buffer().ScrollbackCount();
    ASSERT_GE(rows, c.rows - 64);
    // The fixed part: one chunk of records and the style tables.
    const size_t base = size_t{300} << 10;
    EXPECT_LE(t.buffer().ScrollbackMemoryBytes(), base + static_cast<size_t>(rows * c.bytes_per_row));
  }
}

// Rows of every kind read back the same in any order, also across chunk
// boundaries and for a row bigger than a chunk.
TEST(ScrollbackTest, RowsReadBackInAnyOrder) {
  const int width = 3000;
  std::string marks;
  for (int i = 0; i < 30; ++i) marks += "\xE2\x83\x90";  // U+20D0, a mark
  std::string huge;  // about 270 KB as a record
  for (int i = 0; i < width; ++i) huge += "x" + marks;
  const std::vector<std::string> lines = {
      "", "plain", "\x1b[31mred\x1b[0m plain \x1b[1;4mbold\x1b[0m",
      "\x1b]8;;https://a.example\x07link\x1b]8;;\x07 after", "\xE4\xB8\xAD wide \xF0\x9F\xA6\x80",
      "e\xCC\x81 and a" + marks, "\x1b[44m   \x1b[0m",
      // Plain cells first, then one that is not, at an even and an odd column.
      "ab\x1b[1mc\x1b[0m", "a\x1b[1mb\x1b[0m cd", "plain \xC3\xA9", "ab\xE4\xB8\xAD",
      // Runs of one-byte cells, then a cell of more, at an even and an odd
      // column.
      "ab\x1b[1mcd\x1b[0m ef \xE4\xB8\xAD", "\x1b[1mabc\x1b[0m\xC3\xA9",
      // Over a hundred cells, most of them blanks in a colour after two
      // letters: the count of the letters takes fewer bytes than the count
      // of the cells.
      "ab\x1b[44m" + std::string(200, ' ') + "\x1b[0m", huge};
  // Each kind of line printed on a screen of its own: its cells are what
  // the history must give back.
  std::vector<std::unique_ptr<Term>> references;
  for (const std::string& line : lines) {
    references.push_back(std::make_unique<Term>(width, 1));
    *references.back() << line;
  }
  Term t(width, 2);
  std::vector<size_t> kinds;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const size_t kind = i % 1000 == 500 ? lines.size() - 1 : rng() % (lines.size() - 1);
    kinds.push_back(kind);
    t << "\x1b[2;1H\x1b[2K" << lines[kind] << "\n";
  }
  t << "\n";
  ASSERT_EQ(t.buffer().ScrollbackCount(), 3001);
  std::vector<int> order(3000);
  for (int i = 0; i < 3000; ++i) order[i] = i;
  std::vector<std::vector<int>> orders = {order};
  std::reverse(order.begin(), order.end());
  orders.push_back(order);
  std::shuffle(order.begin(), order.end(), rng);
  orders.push_back(order);
  for (const auto& o : orders) {
    for (int i : o) {
      Term& reference = *references[kinds[i]];
      const int shown = kinds[i] == lines.size() - 1 ? width : 64;
      for (int col = 0; col < shown; ++col) {
        const ScreenCell& got = t.buffer().GetScrollbackCell(i + 1, col);
        ASSERT_TRUE(got.Equals(reference.Cell(0, col)))
            << "row " << i << " column " << col << ": \"" << got.Text() << "\"";
      }
    }
  }
  EXPECT_EQ(t.buffer().GetScrollbackCell(0, 0).Text(), " ");
  EXPECT_EQ(t.buffer().GetScrollbackCell(3001, 0).Text(), " ");
  EXPECT_EQ(t.buffer().GetScrollbackCell(5, width).Text(), " ");
}

// Runs of blank rows that a run of line feeds scrolls off at once, of
// every length around a block of the index and one longer than a chunk,
// keep the rows between them in place, read in order or not.
TEST(ScrollbackTest, RunsOfBlankRowsKeepTheRowsAroundThemInPlace) {
  const size_t runs[] = {0, 1, 2, 3, 62, 63, 64, 65, 127, 128, 129, 1000, 300000, 5, 64, 0, 63};
  Term t(20, 2);
  // Each line and the blank lines after it, all ended by a line feed: the
  // first line feed moves the cursor down, every later one scrolls a row
  // off, and the last one below scrolls off the last line.
  std::vector<std::string> lines;
  std::string text;
  for (size_t k = 0; k < std::size(runs); ++k) {
    lines.push_back("line " + std::to_string(k));
    lines.resize(lines.size() + runs[k]);
    text += lines[lines.size() - runs[k] - 1] + "\r" + std::string(runs[k] + 1, '\n');
  }
  t << text << "\n";
  ASSERT_EQ(t.buffer().ScrollbackCount(), static_cast<int>(lines.size()));
  auto shown = [&](int row) {
    std::string out;
    for (int col = 0; col < 20; ++col) out += t.buffer().GetScrollbackCell(row, col).Text();
    return out;
  };
  auto expected = [&](int row) { return lines[row] + std::string(20 - lines[row].size(), ' '); };
  for (int row = 0; row < static_cast<int>(lines.size()); ++row) {
    ASSERT_EQ(shown(row), expected(row)) << "row " << row;
  }
  // Each line, and the rows on either side of it, from last to first.
  const int last = static_cast<int>(lines.size()) - 1;
  for (int row = last; row >= 0; --row) {
    if (lines[row].empty()) continue;
    for (int near = std::max(row - 1, 0); near <= std::min(row + 1, last); ++near) {
      ASSERT_EQ(shown(near), expected(near)) << "row " << near;
    }
  }
}

// However a row was written (left to right, as a log is, or with gaps,
// overwrites, marks and wraps), it reads back from the history as it was
// shown, fed whole or byte by byte.
TEST(ScrollbackTest, RowsReadBackHoweverTheyWereWritten) {
  // Cells equal to the text printed again but holding another style object
  // of the same style: so many colours come between that the screen's
  // style cache is emptied.
  std::string restyled = "\x1b[31m\xC3\xA9\xE4\xB8\xAD";
  for (int i = 0; i < 600; ++i) {
    restyled += "\x1b[38;2;" + std::to_string(i / 256) + ";" + std::to_string(i % 256) + ";0m";
  }
  restyled += "\x1b[31m\r\xC3\xAA\xE4\xB8\xAD\x1b[0m";
  // A cell whose text is too long to keep in place, written over.
  std::string marks;
  for (int i = 0; i < 8; ++i) marks += "\xE2\x83\x90";  // U+20D0, a mark
  const std::string cases[] = {
      restyled,
      "a" + marks + "b\rcde",
      "a" + marks + "b\r\xC3\xA9\xC3\xA9\xC3\xA9 x",
      "\xCE\xB1\xCE\xB2" "c" + marks,             // the long text last
      "\xCE\xB1",                                  // one cell of more than a byte
      "\xCE\xB1\xCE\xB2\xCE\xB3",                  // a pair of them and one more
      "plain line",
      "spaces    ",
      "\x1b[31mred\x1b[0m \x1b[1mbold",
      "\x1b[41mbg\x1b[K",                       // blanks to the end in a colour
      "\xE4\xB8\xAD\x1b[42m\x1b[K",                // a wide cell, then such blanks
      "ab\x1b[5Ccd",                             // a gap left by a cursor move
      "\x1b[44mab\x1b[0m\x1b[3Ccd",               // the same in a colour
      "\x1b[44m\x1b[K\x1b[0mab\x1b[3Ccd",          // a gap in a coloured fill
      "ab\x1b[44m  \x1b[0m",                      // blanks in a colour at the end
      "\x1b[31mred\x1b[0m   ",                    // a last run of only blanks
      "\xCE\xB1\x1b[31mx\x1b[0m  \x1b[32my\x1b[0m  ",  // the same, cells of more than a byte
      "\x1b[31mred\x1b[0m  a ",                   // a last run with blanks after its text
      "abcdef\rXY",                              // the start written again
      "abcdef\x1b[3DZ",                          // the middle written again
      "abcdef\x1b[1;3H\x1b[1@",                   // cells moved by an insert
      "abc\x1b[2D\x1b[1X",                        // a cell erased
      "abc\b\bXY",
      "a\x1b[3b",                                 // repeated
      "e\xCC\x81 x",                              // a mark after ASCII
      "\x1b[31mab\xCC\x81\bc\x1b[0m",                // a cell with a mark written over
      "\xE4\xB8\xAD" "e\xCC\x81n\xCC\x83",           // marks in printed text
      "\xE2\x9D\xA4\xEF\xB8\x8F!",                   // widened by a selector
      "ab\xE2\x9D\xA4\xEF\xB8\x8F",                  // the same at the end
      "\xCE\xB1\xCE\xB2 word \xD0\xB6",             // narrow letters of two bytes
      "\xE4\xB8\xAD \x1b[1m\xE6\x96\x87\x1b[0m x",      // a blank between styles
      "\x1b]8;;https://a.example\x07ln\x1b]8;;\x07 k",
      // A link over cells of more than a byte, between runs without one.
      "\xCE\xB1 \x1b]8;;https://a.example\x07\xCE\xB2\xE4\xB8\xAD\x1b]8;;\x07 \xCE\xB3",
      "0123456789abcdefg",                       // wraps
      "0123456789\xE4\xB8\xAD\xE6\x96\x87x",            // wraps before a wide one
      "\x1b[4hab\x1b[1;1Hx\x1b[4l",                // inserting
      "ab\xE2\x80\x8B" "cd",                       // a zero-width character
      // Printed text of one-byte letters in one batch, a mark among them.
      "\xE2\x80\x8B" "bc\xCC\x81" "defg",
      "\x1b[?7labcdefghijklmno\x1b[?7h",           // no autowrap
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // What the rows showed: on a screen tall enough that nothing scrolls.
    Term reference(12, 4);
    reference << text;
    const int rows = reference.buffer().CursorRow() + 1;
    for (bool bytewise : {false, true}) {
      Term t(12, 1);
      t << "start\r\n";
      if (bytewise) {
        for (char c : text) t << std::string_view(&c, 1);
      } else {
        t << text;
      }
      EXPECT_EQ(t.buffer().CheckInvariants(), "");
      t << "\r\n";
      ASSERT_EQ(t.buffer().ScrollbackCount(), 1 + rows) << "bytewise " << bytewise;
      for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < 12; ++c) {
          const ScreenCell& got = t.buffer().GetScrollbackCell(1 + r, c);
          ASSERT_TRUE(got.Equals(reference.Cell(r, c)))
              << "bytewise " << bytewise << " row " << r << " column " << c << ": \""
              << got.Text() << "\" vs \"" << reference.Cell(r, c).Text() << "\"";
        }
      }
    }
  }
}

// Colours pack to words and read back as the same strings, whatever their
// case or form; a key index gives every key the index it got first, also
// after it grew.
TEST(PackedStyleTest, ColoursAndKeysReadBackAsWritten) {
  ColourTable colours;
  const ColorString cases[] = {std::nullopt, "#a1b2c3", "#A1B2C3", "#123456", "#000000", "#ffffff",
                               "#AbCdEf", "red", "", "#12345", "#1234567", "#gggggg", "rgb(1, 2, 3)"};
  std::vector<uint32_t> packed;
  for (const ColorString& c : cases) {
    packed.push_back(colours.PackOptional(c));
    EXPECT_EQ(colours.Unpack(packed.back()), c) << c.value_or("(none)");
  }
  for (size_t i = 0; i < packed.size(); ++i) {
    EXPECT_EQ(colours.PackOptional(cases[i]), packed[i]);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(packed[i], packed[j]) << i << " " << j;
  }

  KeyIndex<PackedStyle, PackedStyleHash> index;
  std::vector<PackedStyle> keys;
  for (uint32_t k = 0; k < 5000; ++k) {
    PackedStyle key;
    key.foreground = colours.Pack("#" + std::string(6, "0123456789abcdef"[k % 16]));
    key.background = k;
    key.attributes = static_cast<uint16_t>(k % 7);
    keys.push_back(key);
    EXPECT_EQ(index.Insert(key), k);
  }
  for (uint32_t k = 0; k < 5000; ++k) {
    EXPECT_EQ(index.Insert(keys[k]), k);
    EXPECT_EQ(index[k], keys[k]);
  }
  EXPECT_EQ(index.size(), 5000u);
}

// A history of more distinct true colours than the styles kept made for
// reading gives every row its own colours back in any order, each style
// equal (signature too) to the one printed. (What they cost the whole
// process is measured by the end-to-end memory tests.)
TEST(ScrollbackTest, ManyDistinctColoursReadBack) {
  const int lines = 20000;
  Term t(40, 2);
  auto colour_of = [](int line) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02X%02X%02X", line >> 16, (line >> 8) & 255, line & 255);
    return std::string(hex);
  };
  std::string text;
  for (int line = 0; line < lines; ++line) {
    text += "\x1b[38;2;" + std::to_string(line >> 16) + ";" + std::to_string((line >> 8) & 255) + ";" +
            std::to_string(line & 255) + (line % 3 == 0 ? ";1" : "") + "mab\x1b[48;2;9;9;" +
            std::to_string(line % 256) + "mc\x1b[0m d\r\n";
  }
  t << text << "\n";
  ASSERT_EQ(t.buffer().ScrollbackCount(), lines);
  std::vector<int> order;
  for (int line = 0; line < lines; line += 7) order.push_back(line);
  for (int line = lines - 1; line >= 0; line -= 13) order.push_back(line);
  for (int line : order) {
    SCOPED_TRACE(line);
    const ScreenCell& a = t.buffer().GetScrollbackCell(line, 0);
    const ScreenCell& c = t.buffer().GetScrollbackCell(line, 2);
    const ScreenCell& d = t.buffer().GetScrollbackCell(line, 4);
    ASSERT_EQ(a.Text(), "a");
    EXPECT_EQ(a.Style()->Foreground(), colour_of(line));
    EXPECT_EQ(a.Style()->Has(TextStyleAttributes::kBold), line % 3 == 0);
    EXPECT_EQ(c.Style()->Background(), "#0909" + colour_of(line % 256).substr(5));
    EXPECT_EQ(c.Style()->Foreground(), a.Style()->Foreground());
    EXPECT_EQ(a.Style()->VisualSignature(), CellStyle::Create(a.Style()->ToTextStyle())->VisualSignature());
    EXPECT_EQ(d.Style(), t.buffer().DefaultCellStyle());
  }
}

}  // namespace
}  // namespace scrivette
