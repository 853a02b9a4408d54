#include "terminal/scrollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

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
      "ab\x1b[1mcd\x1b[0m ef \xE4\xB8\xAD", "\x1b[1mabc\x1b[0m\xC3\xA9", huge};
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

}  // namespace
}  // namespace scrivette
