#include "terminal/screen_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

using testing_util::LabelTheme;
using testing_util::RowText;
using testing_util::Term;

#define EXPECT_SOUND(buffer) EXPECT_EQ((buffer).CheckInvariants(), "")

TEST(ScreenBufferTest, SizesBelowTwoBecomeOne) {
  for (auto [w, h] : {std::pair{0, 0}, {-5, -1}, {1, 0}}) {
    ScreenBuffer b(w, h, LabelTheme());
    EXPECT_EQ(b.Width(), 1);
    EXPECT_EQ(b.Height(), 1);
    EXPECT_SOUND(b);
  }
}

TEST(ScreenBufferTest, OneColumnStillPrintsWideCharacter) {
  Term t(1, 3);
  t << "\xE4\xB8\xAD";  // U+4E2D, double width
  // Filler blank in row 0, then the character alone in column 0 of row 1.
  EXPECT_EQ(t.Row(0), "");
  EXPECT_EQ(t.Cell(1, 0).Text(), "\xE4\xB8\xAD");
  EXPECT_TRUE(t.Cell(1, 0).IsWide());
  EXPECT_EQ(t.buffer().CursorRow(), 1);
  EXPECT_TRUE(t.buffer().PendingWrap());
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, LineFeedAtBottomFeedsScrollbackOnlyForFullPrimaryRegion) {
  struct Case {
    const char* setup;
    const char* line_feed_at;  // cursor placed on the region's bottom row
    int scrollback;
    const char* rows;
  } cases[] = {
      {"", "\x1b[3;1H", 1, "2\n3\n\n"},            // full region, primary
      {"\x1b[?1049h", "\x1b[3;1H", 0, "2\n3\n\n"},  // alternate: row lost
      {"\x1b[2;3r", "\x1b[3;1H", 0, "1\n3\n\n"},    // not starting at row 0
      {"\x1b[1;2r", "\x1b[2;1H", 0, "2\n\n3\n"},    // not ending at the last row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Term t(5, 3);
    t << c.setup << "\x1b[1;1H1\x1b[2;1H2\x1b[3;1H3";
    const int before = t.buffer().TotalHeight();
    t << c.line_feed_at << "\n";
    EXPECT_EQ(t.buffer().ScrollbackCount(), c.scrollback);
    EXPECT_EQ(t.buffer().TotalHeight(), before + c.scrollback);
    EXPECT_EQ(testing_util::ScreenText(t.buffer()), c.rows);
    if (c.scrollback == 1) {
      EXPECT_EQ(t.buffer().GetScrollbackCell(0, 0).Text(), "1");
      EXPECT_EQ(t.buffer().GetScrollbackCell(1, 0).Text(), " ");  // outside
    }
    EXPECT_SOUND(t.buffer());
  }
}

// Line feeds come alone (a line end) or in runs (blank lines) and take
// different ways; a run of any length, on a screen a copy shares or not,
// leaves the history and screen of one line feed at a time.
TEST(ScreenBufferTest, RunsOfLineFeedsScrollAsSingleOnes) {
  const std::string lfs[] = {"\n", "\n\n", "\n\n\n", "\n\n\n\n", "\n\n\n\n\n\n\n"};
  for (bool shared : {false, true}) {
    std::string stream;
    for (int i = 0; i < 12; ++i) {
      stream += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r" +
                lfs[i % std::size(lfs)];
    }
    auto history = [](ScreenBuffer& b) {
      std::string out;
      for (int r = 0; r < b.ScrollbackCount(); ++r) {
        for (const ScreenCell& cell : b.GetScrollbackRow(r)) {
          out += std::string(cell.Text()) + *cell.Style()->Foreground();
        }
        out += "|";
      }
      return out + "\n" + testing_util::ScreenText(b);
    };
    Term whole(8, 3);
    Term single(8, 3);
    std::unique_ptr<ScreenBuffer> copy_whole, copy_single;
    for (size_t i = 0; i < stream.size(); ++i) {
      if (shared && i % 5 == 0) {
        // A copy holds the rows now: a row scrolling off is not reused.
        copy_whole = whole.buffer().CreateVisibleSnapshot();
        copy_single = single.buffer().CreateVisibleSnapshot();
      }
      whole << std::string_view(stream).substr(i, 1);
      if (stream[i] == '\n') {
        single.buffer().LineFeeds(1);
      } else {
        single << std::string_view(stream).substr(i, 1);
      }
    }
    Term at_once(8, 3);
    at_once << stream;
    EXPECT_SOUND(at_once.buffer());
    EXPECT_SOUND(whole.buffer());
    EXPECT_EQ(at_once.buffer().ScrollbackCount(), 35);
    EXPECT_EQ(history(at_once.buffer()), history(single.buffer())) << "shared " << shared;
    EXPECT_EQ(history(whole.buffer()), history(single.buffer())) << "shared " << shared;
    EXPECT_EQ(at_once.buffer().CursorRow(), single.buffer().CursorRow());
  }
}

// Text printed far past a row's mark leaves blanks in the row's fill up to
// it, however wide the gap, over stale cells that held long texts or not.
TEST(ScreenBufferTest, GapsBeforeTextTakeTheFill) {
  std::string marks;
  for (int i = 0; i < 8; ++i) marks += "\xE2\x83\x90";  // too long to keep in place
  struct Case {
    std::string input;
    int gap_from;
    const char* bg;
  } cases[] = {
      {"ab\x1b[1;150Hx", 2, "bg"},
      {"\x1b[44m\x1b[K\x1b[0mab\x1b[1;70Hx", 2, "p4"},
      {"\x1b[1;66Hx", 0, "bg"},
      {"abcd\x1b[1;6Ha" + marks + "\x1b[1;6H\x1b[K\x1b[1;140Hx", 4, "bg"},
      {"abcd\x1b[1;6Ha" + marks + "\x1b[1;6H\x1b[41m\x1b[K\x1b[0m\x1b[1;80Hx", 5, "p1"},
  };
  for (const Case& c : cases) {
    Term t(150, 2);
    t << c.input;
    EXPECT_SOUND(t.buffer());
    const int x = t.buffer().CursorColumn() - (t.buffer().PendingWrap() ? 0 : 1);
    ASSERT_EQ(t.Cell(0, x).Text(), "x") << c.input;
    for (int col = c.gap_from; col < x; ++col) {
      const ScreenCell& cell = t.Cell(0, col);
      ASSERT_EQ(cell.Text(), " ") << c.input << " column " << col;
      ASSERT_EQ(cell.Link(), nullptr);
      ASSERT_EQ(cell.Flags(), 0);
      ASSERT_EQ(cell.Style()->Background(), c.bg) << c.input << " column " << col;
    }
  }
}

TEST(ScreenBufferTest, EraseModes) {
  struct Case {
    const char* seq;
    const char* rows;
  } cases[] = {
      {"\x1b[J", "abc\nd\n\n\n"},
      {"\x1b[0J", "abc\nd\n\n\n"},
      {"\x1b[-1J", "abc\nd\n\n\n"},
      {"\x1b[1J", "\n  f\nghi\n\n"},
      {"\x1b[2J", "\n\n\n\n"},
      {"\x1b[K", "abc\nd\nghi\n\n"},
      {"\x1b[1K", "abc\n  f\nghi\n\n"},
      {"\x1b[2K", "abc\n\nghi\n\n"},
      {"\x1b[X", "abc\nd f\nghi\n\n"},
      {"\x1b[9X", "abc\nd\nghi\n\n"},
      {"\x1b[P", "abc\ndf\nghi\n\n"},
      {"\x1b[@", "abc\nd e\nghi\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seq);
    Term t(3, 4);
    t << "0\r\n1\r\n2\r\n3\r\n" << "\x1b[H" << "abc\r\ndef\r\nghi";
    const int scrollback = t.buffer().ScrollbackCount();
    t << "\x1b[2;2H" << c.seq;
    EXPECT_EQ(testing_util::ScreenText(t.buffer()), c.rows);
    EXPECT_EQ(t.buffer().CursorRow(), 1);
    EXPECT_EQ(t.buffer().CursorColumn(), 1);
    EXPECT_EQ(t.buffer().ScrollbackCount(), scrollback);
  }
  // Mode 3 empties the scrollback and leaves the screen and the cursor.
  Term t(3, 4);
  t << "0\r\n1\r\n2\r\n3\r\n" << "\x1b[H" << "abc\r\ndef\r\nghi";
  ASSERT_GT(t.buffer().ScrollbackCount(), 0);
  t << "\x1b[2;2H" << "\x1b[3J";
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "abc\ndef\nghi\n\n");
  EXPECT_EQ(t.buffer().ScrollbackCount(), 0);
  EXPECT_EQ(t.buffer().GetScrollbackCell(0, 0).Text(), " ");
  EXPECT_EQ(t.buffer().CursorRow(), 1);
  EXPECT_EQ(t.buffer().CursorColumn(), 1);
  t << "\x1b[H\r\n\r\n\r\n\r\n";  // scrolling feeds it again
  EXPECT_EQ(t.buffer().ScrollbackCount(), 1);
  EXPECT_EQ(t.buffer().GetScrollbackCell(0, 0).Text(), "a");
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, EraseUsesTheCurrentRenditionAndRepairsWidePairs) {
  Term t(6, 1);
  t << "\xE4\xB8\xAD\xE4\xB8\xAD" << "\x1b[1;2H" << "\x1b[41;4m" << "\x1b[X";
  // Erasing the continuation half erases its wide cell too, not the next.
  EXPECT_EQ(t.Cell(0, 0).Text(), " ");
  EXPECT_FALSE(t.Cell(0, 0).IsWide());
  EXPECT_EQ(t.Cell(0, 1).Style()->Background(), "p1");
  EXPECT_TRUE(t.Cell(0, 1).Style()->Has(TextStyleAttributes::kUnderline));
  EXPECT_TRUE(t.Cell(0, 2).IsWide());
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, TabsMoveBetweenStopsWithoutWriting) {
  struct Case {
    const char* setup;  // cursor placement, tab-stop changes, the tabs
    int end_column;
    bool pending_wrap;
  } cases[] = {
      {"\x1b[1;1H\t", 8, false},
      {"\x1b[1;18H\t", 19, false},
      {"\x1b[3g\x1b[1;1H\t", 19, false},
      {"\x1b[1;20H\t", 19, false},  // on the last column: stays
      {"\x1b[1;1H\x1b[2I", 16, false},  // CHT
      {"\x1b[1;1H\x1b[9I", 19, false},
      {"\x1b[1;1H\x1b[0I", 8, false},
      {"\x1b[1;20H\x1b[Z", 16, false},  // CBT
      {"\x1b[1;17H\x1b[Z", 8, false},
      {"\x1b[1;20H\x1b[2Z", 8, false},
      {"\x1b[1;20H\x1b[9Z", 0, false},
      {"\x1b[3g\x1b[1;20H\x1b[Z", 0, false},
      {"\x1b[1;4H\x1bH\x1b[1;1H\t", 3, false},  // HTS
      {"\x1b[1;9H\x1b[g\x1b[1;1H\t", 16, false},  // TBC at the cursor
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setup);
    Term t(20, 2);
    t << std::string(20, 'x') << "\x1b[H" << c.setup;
    EXPECT_EQ(t.buffer().CursorColumn(), c.end_column);
    EXPECT_EQ(t.buffer().CursorRow(), 0);
    EXPECT_EQ(t.buffer().PendingWrap(), c.pending_wrap);
    EXPECT_EQ(t.Row(0), std::string(20, 'x'));  // nothing written
  }
  // A tab passes cells in another background without painting them.
  Term t(20, 1);
  t << "\x1b[42m+\tfoo";
  EXPECT_EQ(t.Row(0), "+       foo");
  for (int col = 1; col < 8; ++col) EXPECT_EQ(t.Cell(0, col).Style()->Background(), "bg");
  EXPECT_EQ(t.Cell(0, 8).Style()->Background(), "p2");
}

TEST(ScreenBufferTest, WideCharacterAtLastColumnMovesToNextRow) {
  Term t(4, 2);
  t << "\x1b[31m" << "abc" << "\xE4\xB8\xAD";
  EXPECT_EQ(t.Row(0), "abc");
  // The filler cell is in the default style, not the current red.
  EXPECT_EQ(t.Cell(0, 3).Style()->Foreground(), "fg");
  EXPECT_EQ(t.Cell(1, 0).Text(), "\xE4\xB8\xAD");
  EXPECT_TRUE(t.Cell(1, 0).IsWide());
  EXPECT_TRUE(t.Cell(1, 1).IsWideContinuation());
  EXPECT_EQ(t.Cell(1, 1).Style()->Foreground(), "p1");
  EXPECT_EQ(t.buffer().CursorColumn(), 2);
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, PendingWrapWithCarriageReturnBackspaceAndTab) {
  struct Case {
    const char* after;
    const char* row0;
    const char* row1;
    bool pending_wrap;
  } cases[] = {
      {"\rZ", "Zbcd", "", false},    // CR clears the pending wrap
      {"\bZ", "abcZ", "", true},     // BS steps back onto the last column
      {"\b\bZ", "abZd", "", false},
      {"\tZ", "abcd", "Z", false},   // a tab moves nothing: the next wraps
      {"Z", "abcd", "Z", false},
      {"\x1b[DZ", "abZd", "", false},  // a move clears it
      {"\x1b[ZZ", "Zbcd", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Term t(4, 2);
    t << "abcd";
    ASSERT_TRUE(t.buffer().PendingWrap());
    t << c.after;
    EXPECT_EQ(t.Row(0), c.row0);
    EXPECT_EQ(t.Row(1), c.row1);
    EXPECT_EQ(t.buffer().PendingWrap(), c.pending_wrap);
  }
}

TEST(ScreenBufferTest, CombiningMarks) {
  const char* kAcute = "\xCC\x81";  // U+0301
  {
    Term t(4, 2);
    t << "abcd" << kAcute;  // wrap pending: joins the last column
    EXPECT_EQ(t.Cell(0, 3).Text(), std::string("d") + kAcute);
  }
  {
    Term t(4, 2);
    t << kAcute;  // row 0, column 0: nothing to join
    EXPECT_EQ(t.Cell(0, 0).Text(), " ");
    t << " " << kAcute;  // after a blank: dropped
    EXPECT_EQ(t.Cell(0, 0).Text(), " ");
  }
  {
    Term t(4, 2);
    t << "ab\r\n" << kAcute;  // column 0: joins the last cell of the row above
    EXPECT_EQ(t.Cell(0, 3).Text(), " ");
    t << "\x1b[1;4Hz\r\n" << kAcute;
    EXPECT_EQ(t.Cell(0, 3).Text(), std::string("z") + kAcute);
  }
  {
    Term t(4, 2);
    t << "\xE4\xB8\xAD" << kAcute;  // joins the wide character, not its half
    EXPECT_EQ(t.Cell(0, 0).Text(), std::string("\xE4\xB8\xAD") + kAcute);
    EXPECT_EQ(t.Cell(0, 1).Text(), " ");
    EXPECT_SOUND(t.buffer());
  }
}

TEST(ScreenBufferTest, MarksPerCellAreCapped) {
  Term t(4, 1);
  std::string input = "a";
  for (int i = 0; i < 1000; ++i) input += "\xCC\x81";
  t << input;
  const std::string_view text = t.Cell(0, 0).Text();
  EXPECT_EQ(text.size(), 1 + 2 * (ScreenBuffer::kMaxMarksPerCell));
  EXPECT_EQ(t.buffer().CursorColumn(), 1);
}

TEST(ScreenBufferTest, VariationSelectorPromotesToWide) {
  Term t(4, 1);
  t << "\xE2\x9D\xA4" << "\xEF\xB8\x8F" << "x";  // U+2764 U+FE0F
  EXPECT_TRUE(t.Cell(0, 0).IsWide());
  EXPECT_EQ(t.Cell(0, 0).Text(), "\xE2\x9D\xA4\xEF\xB8\x8F");
  EXPECT_TRUE(t.Cell(0, 1).IsWideContinuation());
  EXPECT_EQ(t.Cell(0, 2).Text(), "x");
  EXPECT_SOUND(t.buffer());
  // No room to the right: stays narrow.
  Term u(2, 1);
  u << "a\xE2\x9D\xA4\xEF\xB8\x8F";
  EXPECT_FALSE(u.Cell(0, 1).IsWide());
  // Promotion at the edge sets the pending wrap.
  Term v(2, 2);
  v << "\xE2\x9D\xA4\xEF\xB8\x8F";
  EXPECT_TRUE(v.buffer().PendingWrap());
  EXPECT_EQ(v.buffer().CursorColumn(), 1);
}

TEST(ScreenBufferTest, RepeatPreviousCharacter) {
  {
    Term t(6, 2);
    t << "\xE4\xB8\xAD\x1b[2b";  // REP of a wide character
    EXPECT_EQ(t.Row(0), "\xE4\xB8\xAD\xE4\xB8\xAD\xE4\xB8\xAD");
    EXPECT_SOUND(t.buffer());
  }
  {
    Term t(6, 2);
    t << "\x1b[5b";  // column 0, no wrap pending: nothing
    EXPECT_EQ(t.Row(0), "");
    t << "ab\x1b[3b";
    EXPECT_EQ(t.Row(0), "abbbb");
  }
}

TEST(ScreenBufferTest, HugeRepeatIsCutWithoutChangingTheScreen) {
  // Both counts leave the same picture and cursor; the huge one must not
  // take time proportional to its count.
  for (int64_t count : {int64_t{2147483647}, int64_t{2147483646}}) {
    Term huge(7, 3);
    huge << "x\x1b[" << std::to_string(count) << "b";
    const int64_t equivalent = (3 + 2) * 7 + (count - (3 + 2) * 7) % 7;
    Term small(7, 3);
    small << "x\x1b[" << std::to_string(equivalent + 7 * 5) << "b";
    EXPECT_EQ(testing_util::ScreenText(huge.buffer()),
              testing_util::ScreenText(small.buffer()));
    EXPECT_EQ(huge.buffer().CursorColumn(), small.buffer().CursorColumn());
    EXPECT_EQ(huge.buffer().PendingWrap(), small.buffer().PendingWrap());
  }
  Term wide(7, 3);
  wide << "\xE4\xB8\xAD\x1b[2147483647b";
  EXPECT_SOUND(wide.buffer());
}

TEST(ScreenBufferTest, InsertAndDeleteLinesOnlyInsideTheRegion) {
  for (const char* seq : {"\x1b[L", "\x1b[M"}) {
    for (int row : {1, 5}) {  // above and below the region 2..4
      Term t(3, 5);
      t << "a\r\nb\r\nc\r\nd\r\ne" << "\x1b[2;4r" << "\x1b[" << std::to_string(row) << ";2H"
        << seq;
      EXPECT_EQ(testing_util::ScreenText(t.buffer()), "a\nb\nc\nd\ne\n");
    }
  }
  Term t(3, 5);
  t << "a\r\nb\r\nc\r\nd\r\ne" << "\x1b[2;4r" << "\x1b[3;2H" << "\x1b[L";
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "a\nb\n\nc\ne\n");
  EXPECT_EQ(t.buffer().CursorRow(), 2);
  EXPECT_EQ(t.buffer().CursorColumn(), 1);
  t << "\x1b[2M";
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "a\nb\n\n\ne\n");
  EXPECT_EQ(t.buffer().ScrollbackCount(), 0);
}

TEST(ScreenBufferTest, ScrollRegionsWithAndWithoutScrollback) {
  Term t(3, 4);
  t << "1\r\n2\r\n3\r\n4";
  t << "\x1b[2S";  // full region: to scrollback
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "3\n4\n\n\n");
  EXPECT_EQ(t.buffer().ScrollbackCount(), 2);
  t << "\x1b[2;3r\x1b[T";  // down inside the region
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "3\n\n4\n\n");
  t << "\x1b[9S";  // more than the region: clears it, no scrollback
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "3\n\n\n\n");
  EXPECT_EQ(t.buffer().ScrollbackCount(), 2);
  // Reverse index at the top of the region scrolls it down.
  Term r(3, 3);
  r << "a\r\nb\r\nc\x1b[H\x1bM";
  EXPECT_EQ(testing_util::ScreenText(r.buffer()), "\na\nb\n");
  EXPECT_SOUND(r.buffer());
}

// Rows moved inside a region by every count, up and down, from a screen
// whose rows have turned as a whole first: the rows of a list moved by
// hand.
TEST(ScreenBufferTest, RegionMovesByEveryCount) {
  for (const char final_byte : {'S', 'T'}) {
    for (int n = 1; n <= 7; ++n) {
      Term t(3, 8);
      t << "0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n9";
      t << "\x1b[2;7r\x1b[" << std::to_string(n) << std::string(1, final_byte);
      // Rows 1..6 of 2..9 hold 3..8; those moved past the region's edge
      // are gone and blanks come in.
      std::vector<std::string> region = {"3", "4", "5", "6", "7", "8"};
      std::vector<std::string> moved(6, "");
      for (int k = 0; k < 6; ++k) {
        const int from = final_byte == 'S' ? k + n : k - n;
        if (from >= 0 && from < 6) moved[k] = region[from];
      }
      std::string expected = "2\n";
      for (const std::string& row : moved) expected += row + "\n";
      expected += "9\n";
      EXPECT_EQ(testing_util::ScreenText(t.buffer()), expected) << final_byte << " " << n;
      EXPECT_EQ(t.buffer().ScrollbackCount(), 2);
      EXPECT_SOUND(t.buffer());
    }
  }
}

TEST(ScreenBufferTest, CursorBelowTheRegionNeverScrolls) {
  Term t(3, 4);
  t << "a\x1b[1;2r\x1b[4;1H\n\n\nz";
  EXPECT_EQ(testing_util::ScreenText(t.buffer()), "a\n\n\nz\n");
}

TEST(ScreenBufferTest, AlternateScreenRoundTrips) {
  Term t(10, 4);
  t << "main\x1b[2;3H" << "\x1b[?1049h";
  EXPECT_TRUE(t.buffer().IsAlternateScreen());
  EXPECT_EQ(t.Row(0), "");
  // The cursor stays where it was.
  EXPECT_EQ(t.buffer().CursorRow(), 1);
  EXPECT_EQ(t.buffer().CursorColumn(), 2);
  t << "\x1b[H" << "alt" << "\x1b[?1049h";  // second entry keeps the content
  EXPECT_EQ(t.Row(0), "alt");
  t << "\x1b[?1049l";
  EXPECT_FALSE(t.buffer().IsAlternateScreen());
  EXPECT_EQ(t.Row(0), "main");
  EXPECT_EQ(t.buffer().CursorRow(), 1);
  EXPECT_EQ(t.buffer().CursorColumn(), 2);
  // 47 and 1047 neither save nor restore the cursor.
  for (const char* mode : {"47", "1047"}) {
    SCOPED_TRACE(mode);
    t << "\x1b[4;9H\x1b[?" << mode << "h";
    EXPECT_EQ(t.Row(0), "");
    EXPECT_EQ(t.buffer().CursorRow(), 3);
    t << "\x1b[1;2Hx\x1b[?" << mode << "l";
    EXPECT_EQ(t.Row(0), "main");
    EXPECT_EQ(t.buffer().CursorRow(), 0);
    EXPECT_EQ(t.buffer().CursorColumn(), 2);
  }
  // Leaving restores the saved cursor clamped to a smaller screen.
  t << "\x1b[4;9H\x1b[?1049h";
  t.buffer().Resize(5, 2);
  t << "\x1b[?1049l";
  EXPECT_EQ(t.buffer().CursorRow(), 1);
  EXPECT_EQ(t.buffer().CursorColumn(), 4);
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, PendingWrapStaysWithThePrimaryCursor) {
  Term t(4, 3);
  t << "abcd\x1b[?1049hx";
  EXPECT_EQ(t.Row(0), "   x");  // not wrapped to row 1 of the alternate screen
  t << "\x1b[?1049ly";
  EXPECT_EQ(t.Row(0), "abcd");
  EXPECT_EQ(t.Row(1), "y");
}

TEST(ScreenBufferTest, ResizeKeepsTopLeftAndEmptiesScrollback) {
  Term t(80, 24);
  for (int r = 0; r < 30; ++r) {
    t << std::string(80, static_cast<char>('A' + r % 26));
  }
  ASSERT_GT(t.buffer().ScrollbackCount(), 0);
  const std::string top_left = t.Row(0).substr(0, 40);
  t.buffer().Resize(40, 10);
  t.buffer().Resize(80, 24);
  EXPECT_EQ(t.buffer().ScrollbackCount(), 0);
  EXPECT_EQ(t.Row(0), top_left);
  EXPECT_EQ(t.Row(10), "");
  EXPECT_EQ(t.buffer().ScrollBottom(), 23);
  EXPECT_EQ(*t.buffer().TabStops().rbegin(), 72);
  EXPECT_LE(t.buffer().CursorRow(), 9);
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, CopiesDoNotSeeLaterWrites) {
  Term t(6, 3);
  t << "hello\r\nworld";
  auto clone = t.buffer().Clone();
  auto visible = t.buffer().CreateVisibleSnapshot();
  const uint64_t clone_sig = clone->GetContentSignature();
  const uint64_t visible_sig = visible->GetContentSignature();
  t << "\x1b[H" << "HELLO\x1b[2J";
  EXPECT_EQ(RowText(*clone, 0), "hello");
  EXPECT_EQ(RowText(*visible, 1), "world");
  EXPECT_EQ(clone->GetContentSignature(), clone_sig);
  EXPECT_EQ(visible->GetContentSignature(), visible_sig);
  EXPECT_NE(t.buffer().GetContentSignature(), clone_sig);
  // Copies write their own rows without touching the source.
  clone->MoveCursorTo(0, 0);
  clone->PutPrintable("Z", clone->DefaultCellStyle(), nullptr);
  EXPECT_EQ(t.Row(0), "");
  EXPECT_SOUND(*clone);
  EXPECT_SOUND(t.buffer());
}

TEST(ScreenBufferTest, CopiesOutliveTheirSource) {
  std::unique_ptr<ScreenBuffer> copy;
  {
    Term t(6, 2);
    t << "\x1b[31;4m" << "red" << "\x1b]8;;https://a.example\x1b\\" << "L";
    copy = t.buffer().Clone();
  }
  EXPECT_EQ(copy->GetCell(0, 0).Style()->Foreground(), "p1");
  ASSERT_NE(copy->GetCell(0, 3).Link(), nullptr);
  EXPECT_EQ(*copy->GetCell(0, 3).Link(), "https://a.example");
  EXPECT_SOUND(*copy);
}

TEST(ScreenBufferTest, CloneReadOnAnotherThreadWhileSourceWrites) {
  Term t(40, 10);
  t << "start";
  auto clone = t.buffer().Clone();
  const std::string expected = testing_util::ScreenText(*clone);
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(testing_util::ScreenText(*clone), expected);
    }
  });
  for (int i = 0; i < 200; ++i) t << "\x1b[H" << std::to_string(i) << "\r\n";
  reader.join();
}

TEST(ScreenBufferTest, CopyVisibleStateFromNeedsTheSameSize) {
  ScreenBuffer a(4, 3, LabelTheme());
  ScreenBuffer b(5, 3, LabelTheme());
  a.MoveCursorTo(1, 1);
  try {
    a.CopyVisibleStateFrom(b);
    FAIL() << "no error";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Screen buffer dimensions must match. (Parameter 'source')");
  }
  EXPECT_EQ(a.CursorRow(), 1);
  EXPECT_EQ(a.CursorColumn(), 1);
}

TEST(ScreenBufferTest, VisualSignatureFollowsVisibleCursorOnly) {
  Term t(5, 2);
  t << "ab";
  const uint64_t content = t.buffer().GetContentSignature();
  const uint64_t visual = t.buffer().GetVisualSignature();
  t << "\x1b[2;3H";
  EXPECT_NE(t.buffer().GetVisualSignature(), visual);
  EXPECT_EQ(t.buffer().GetContentSignature(), content);
  t << "\x1b[?25l";
  const uint64_t hidden = t.buffer().GetVisualSignature();
  t << "\x1b[1;1H";
  EXPECT_EQ(t.buffer().GetVisualSignature(), hidden);
}

TEST(ScreenBufferTest, RowSignaturesStayCurrentThroughEdits) {
  Term t(8, 4);
  t.buffer().GetContentSignature();  // enable
  t << "abc\x1b[2;3Hxy\x1b[1;2H\x1b[2P\x1b[L\x1b[3@\x1b[?1049hq\x1b[?1049l";
  EXPECT_SOUND(t.buffer());
  // The same screen built in one go has the same signature.
  auto rebuilt = ScreenBuffer::FromSnapshot(t.buffer().CreateSnapshot(), LabelTheme());
  EXPECT_EQ(rebuilt->GetContentSignature(), t.buffer().GetContentSignature());
  EXPECT_TRUE(ScreenBuffer::HasSameVisualRow(*rebuilt, 1, t.buffer(), 1));
  EXPECT_FALSE(ScreenBuffer::HasSameVisualRow(*rebuilt, 0, t.buffer(), 1));
}

TEST(ScreenBufferTest, StyleCacheAndRowOwnersStayBounded) {
  Term t(10, 2);
  // Thousands of distinct colours written over the same cells.
  for (int i = 0; i < 5000; ++i) {
    t << "\x1b[38;2;" << std::to_string(i % 256) << ";" << std::to_string(i / 256)
      << ";0m" << "\x1b[1;" << std::to_string(i % 10 + 1) << "Hx";
  }
  EXPECT_SOUND(t.buffer());
  EXPECT_EQ(t.Cell(0, 9).Style()->Foreground(), "#871300");
}

TEST(ScreenBufferTest, OutOfRangeReadsGiveTheBlankCell) {
  ScreenBuffer b(3, 2, LabelTheme());
  for (auto [r, c] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 3}}) {
    const ScreenCell& cell = b.GetCell(r, c);
    EXPECT_EQ(cell.Text(), " ");
    EXPECT_EQ(cell.Style()->Foreground(), "fg");
    EXPECT_EQ(cell.Style()->Background(), "bg");
  }
  EXPECT_THROW(b.SetCell(2, 0, b.BlankCell()), std::out_of_range);
  EXPECT_THROW(b.EnsureRowVisualSignature(5), std::out_of_range);
}

TEST(ScreenBufferTest, WideCharacterTable) {
  // East Asian Width W or F, and emoji shown as emoji by default, are wide;
  // emoji shown as text by default (U+2764) and the rest are narrow.
  struct Case {
    char32_t cp;
    bool wide;
  } cases[] = {
      {0x1100, true},  {0x115F, true},   {0x1160, false}, {0x2FFD, false},
      {0x4E2D, true},  {0xAC00, true},   {0xFF01, true},  {0x3000, true},
      {0x303F, false}, {0x1F004, true},  {0x1F005, false}, {0x1F600, true},
      {0x1F650, false}, {0x1F680, true}, {0x1F980, true}, {0x1FA00, false},
      {0x2705, true},  {0x2764, false},  {0x20000, true}, {'a', false},
      {0x2B50, true},  {0x26A1, true},   {0x231A, true},  {0x1FAE0, true},
      {0x2614, true},  {0x1F1E6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScreenBuffer::IsEastAsianWide(c.cp), c.wide)
        << std::hex << static_cast<uint32_t>(c.cp);
  }
  // A BMP character followed by anything is narrow; a supplementary one is
  // tested whatever follows.
  EXPECT_FALSE(ScreenBuffer::IsWideCharacter("\xE4\xB8\xAD\xCC\x81"));
  EXPECT_TRUE(ScreenBuffer::IsWideCharacter("\xF0\x9F\x98\x80\xCC\x81"));
  EXPECT_FALSE(ScreenBuffer::IsWideCharacter(""));
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

TEST(ScreenBufferTest, ScrollbackKeepsEveryCellAsItWas) {
  const char* lines[] = {
      "plain ascii line",
      "\x1b[31mred\x1b[0m and \x1b[1;44mbold on blue\x1b[0m",
      "wide \xE4\xB8\xAD\xE6\x96\x87 then e\xCC\x81 and \xF0\x9F\xA6\x80!",
      "\x1b]8;;https://example.com\x07linked\x1b]8;;\x07 text",
      "",
      "\x1b[41m   \x1b[0m",  // blanks in a colour are kept
      "ascii, \xE2\x9D\xA4\xEF\xB8\x8F promoted",
  };
  Term t(24, 2);
  std::vector<std::vector<ScreenCell>> before;
  std::vector<std::shared_ptr<ScreenBuffer>> keep;  // keeps the styles alive
  for (const char* line : lines) {
    t << "\x1b[2;1H\x1b[2K" << line;
    auto copy = std::shared_ptr<ScreenBuffer>(t.buffer().Clone());
    std::vector<ScreenCell> row;
    for (int c = 0; c < 24; ++c) row.push_back(copy->GetCell(1, c));
    before.push_back(row);
    keep.push_back(copy);
    t << "\n";  // row 1 is the bottom: the top row goes to the scrollback
  }
  t << "\n";
  // Every line has gone through row 0 and into the scrollback, after the
  // blank row that was on top at first.
  ASSERT_EQ(t.buffer().ScrollbackCount(), static_cast<int>(std::size(lines)) + 1);
  for (size_t i = 0; i < before.size(); ++i) {
    for (int c = 0; c < 24; ++c) {
      const ScreenCell& got = t.buffer().GetScrollbackCell(static_cast<int>(i) + 1, c);
      EXPECT_TRUE(got.Equals(before[i][c]))
          << "line " << i << " column " << c << ": \"" << got.Text() << "\" vs \""
          << before[i][c].Text() << "\"";
    }
  }
  EXPECT_SOUND(t.buffer());
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

TEST(ScreenBufferTest, ScrollbackCellsOfNeighbouringRowsStayValid) {
  Term t(6, 1);
  for (const char* line : {"first", "second", "third", "fourth", "fifth"}) {
    t << line << "\r\n";
  }
  ASSERT_EQ(t.buffer().ScrollbackCount(), 5);
  // Held while the next rows are read, as a renderer joining wrapped rows
  // does.
  const ScreenCell& a = t.buffer().GetScrollbackCell(0, 0);
  const ScreenCell& b = t.buffer().GetScrollbackCell(1, 0);
  const ScreenCell& c = t.buffer().GetScrollbackCell(2, 0);
  const ScreenCell& d = t.buffer().GetScrollbackCell(3, 5);
  EXPECT_EQ(a.Text(), "f");
  EXPECT_EQ(b.Text(), "s");
  EXPECT_EQ(c.Text(), "t");
  EXPECT_EQ(d.Text(), "h");
  EXPECT_EQ(t.buffer().GetScrollbackCell(4, 4).Text(), "h");
  EXPECT_EQ(t.buffer().GetScrollbackCell(4, 5).Text(), " ");
  EXPECT_FALSE(b == c);
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

TEST(ScreenBufferTest, CopiesShareTheDefaultStyleObject) {
  Term t(4, 2);
  t << "ab";
  auto clone = t.buffer().Clone();
  auto visible = t.buffer().CreateVisibleSnapshot();
  for (ScreenBuffer* copy : {clone.get(), visible.get()}) {
    copy->ClearLine(2);
    EXPECT_EQ(copy->GetCell(0, 0).Style(), copy->BlankCell().Style());
    EXPECT_EQ(copy->ResolveCellStyle(copy->DefaultStyle()).get(),
              t.buffer().DefaultCellStyle());
    EXPECT_EQ(copy->CheckInvariants(), "");
  }
  EXPECT_EQ(t.Row(0), "ab");
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Whole-screen scrolls turn the ring of rows instead of moving them; every
// reader (cells, signatures, copies, region moves, resize) must still see
// the rows in screen order. A rebuild from a snapshot starts unturned, so it
// is the reference.
TEST(ScreenBufferTest, TurnedRowRingReadsLikeAStraightScreen) {
  struct Case {
    const char* after;  // applied once the ring has been turned
    const char* rows;
  } cases[] = {
      {"", "3\n4\n5\n6\n"},
      {"\x1b[2;3r\x1b[3;1H\n", "3\n5\n\n6\n"},    // region scroll up
      {"\x1b[2;4r\x1b[2;1H\x1bM", "3\n\n4\n5\n"},  // region scroll down
      {"\x1b[T", "\n3\n4\n5\n"},                   // whole screen down
      {"\x1b[2T\x1b[S", "\n3\n4\n\n"},
      {"\x1b[2;1H\x1b[L", "3\n\n4\n5\n"},
      {"\x1b[2;1H\x1b[2M", "3\n6\n\n\n"},
      {"\x1b[?1049h\x1b[?1049l", "3\n4\n5\n6\n"},
      {"\x1b[4;1H\n\n7", "5\n6\n\n7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Term t(3, 4);
    t.buffer().GetContentSignature();  // signatures kept from here on
    t << "1\r\n2\r\n3\r\n4\r\n5\r\n6" << c.after;
    EXPECT_EQ(testing_util::ScreenText(t.buffer()), c.rows);
    auto rebuilt = ScreenBuffer::FromSnapshot(t.buffer().CreateSnapshot(), LabelTheme());
    EXPECT_EQ(t.buffer().GetContentSignature(), rebuilt->GetContentSignature());
    for (int r = 0; r < 4; ++r) {
      EXPECT_TRUE(ScreenBuffer::HasSameVisualRow(t.buffer(), r, *rebuilt, r)) << r;
    }
    auto clone = t.buffer().Clone();
    auto visible = t.buffer().CreateVisibleSnapshot();
    EXPECT_EQ(testing_util::ScreenText(*clone), c.rows);
    EXPECT_EQ(testing_util::ScreenText(*visible), c.rows);
    EXPECT_EQ(visible->GetContentSignature(), rebuilt->GetContentSignature());
    // The copies keep their rows while the source turns further.
    t << "\x1b[r\x1b[4;1H\n\n";
    EXPECT_EQ(testing_util::ScreenText(*clone), c.rows);
    visible->CopyVisibleStateFrom(t.buffer());
    EXPECT_EQ(testing_util::ScreenText(*visible), testing_util::ScreenText(t.buffer()));
    t.buffer().Resize(2, 4);
    EXPECT_EQ(testing_util::ScreenText(*clone), c.rows);
    EXPECT_SOUND(t.buffer());
    EXPECT_SOUND(*clone);
    EXPECT_SOUND(*visible);
  }
}

// Graphemes too long to sit in a cell are shared between copies of a row;
// joining one more mark must change only the screen that receives it.
TEST(ScreenBufferTest, LongGraphemesStayWithTheirScreen) {
  std::string marks;
  for (int i = 0; i < 12; ++i) marks += "\xCC\x81";  // 25 bytes with the base
  Term t(4, 2);
  t << "a" << marks;
  const std::string original = "a" + marks;
  ASSERT_EQ(t.Cell(0, 0).Text(), original);
  auto clone = t.buffer().Clone();
  const ScreenCell copied = t.Cell(0, 0);
  t << "\xCC\x88";  // joined in the source only
  EXPECT_EQ(t.Cell(0, 0).Text(), original + "\xCC\x88");
  EXPECT_EQ(clone->GetCell(0, 0).Text(), original);
  EXPECT_EQ(copied.Text(), original);
  // Without a copy sharing it the text grows in place, to the cap.
  for (int i = 0; i < 40; ++i) t << "\xCC\x88";
  EXPECT_EQ(t.Cell(0, 0).Text().size(), 1 + 2 * ScreenBuffer::kMaxMarksPerCell);
  EXPECT_EQ(clone->GetCell(0, 0).Text(), original);
  // Overwritten by a short text, then scrolled off and read back.
  t << "\x1b[1;1Hb\x1b[1;2Hc" << marks << "\x1b[2;1H\n";
  EXPECT_EQ(t.buffer().GetScrollbackCell(0, 0).Text(), "b");
  EXPECT_EQ(t.buffer().GetScrollbackCell(0, 1).Text(), "c" + marks);
  EXPECT_SOUND(t.buffer());
  EXPECT_SOUND(*clone);
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Clearing to the end of a row only lowers its high-water mark; whatever a
// later write skips over must read as blank, never as the old text.
TEST(ScreenBufferTest, CellsSkippedAfterAClearReadAsBlanks) {
  struct Case {
    const char* input;
    const char* row0;  // row 0 afterwards, trailing blanks cut
  } cases[] = {
      {"abcdefgh\r\x1b[K\x1b[1;5HX", "    X"},
      {"abcdefgh\x1b[1;3H\x1b[K\x1b[1;6HX", "ab   X"},
      {"abcdefgh\x1b[2J\x1b[1;8HX", "       X"},
      {"abcdefgh\r\x1b[K\x1b[1;4H\x1b[41m\x1b[2X", ""},
      {"abcdefgh\r\x1b[K\x1b[1;3H\xE4\xB8\xAD", "  \xE4\xB8\xAD"},
      {"abcdefgh\r\x1b[K\x1b[1;2H\xE2\x9D\xA4\xEF\xB8\x8F", " \xE2\x9D\xA4\xEF\xB8\x8F"},
      {"abcdefgh\r\x1b[K\x1b[1;7H\x1b[2@Y", "      Y"},
      {"abcdefgh\r\x1b[K\x1b[1;6HZ\x1b[1;3H\x1b[P", "    Z"},
      {"abcdefgh\r\n12345678\r\n\n\x1b[2;4HQ", "12345678"},  // row 1 came in blank
      {"abcdefgh\x1b[?1049h\x1b[1;3HA\x1b[?1049l\x1b[?1049h\x1b[1;5HB", "    B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Term t(8, 3);
    t << c.input;
    EXPECT_EQ(t.Row(0), c.row0);
    for (int col = 0; col < 8; ++col) {
      const ScreenCell& cell = t.Cell(0, col);
      if (cell.Text() == " " && !cell.IsWideContinuation() &&
          cell.Style()->Background() == "bg") {
        EXPECT_EQ(cell.Style()->Foreground(), "fg") << col;
        EXPECT_EQ(cell.Link(), nullptr) << col;
      }
    }
    EXPECT_SOUND(t.buffer());
    auto rebuilt = ScreenBuffer::FromSnapshot(t.buffer().CreateSnapshot(), LabelTheme());
    EXPECT_EQ(rebuilt->GetContentSignature(), t.buffer().GetContentSignature());
    for (int r = 0; r < 3; ++r) {
      EXPECT_TRUE(ScreenBuffer::HasSameVisualRow(t.buffer(), r, *rebuilt, r)) << r;
    }
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// However a copy is made, every kind of write on either side leaves the
// other side's rows as they were.
TEST(ScreenBufferTest, CopiesKeepTheirRowsWhateverEitherSideWrites) {
  const char* writes[] = {
      "\x1b[1;1HZZ",            // print over
      "\x1b[1;3H\x1b[K",        // erase to the end (lowers the mark)
      "\x1b[2;2H\x1b[41m\x1b[1K\x1b[m",  // erase in a colour
      "\x1b[3;1H\n\n",          // scroll rows off into the scrollback
      "\x1b[2J",                // erase the screen
      "\x1b[1;1H\x1b[2P\x1b[2@",  // delete and insert characters
      "\x1b[2;1H\x1b[L",        // insert a line
      "\x1b[1;1H\xE4\xB8\xAD\xCC\x81",  // wide character and a mark
  };
  enum class Route { kClone, kVisibleSnapshot, kCopyVisibleState };
  for (Route route : {Route::kClone, Route::kVisibleSnapshot, Route::kCopyVisibleState}) {
    for (const char* write : writes) {
      for (bool into_copy : {false, true}) {
        SCOPED_TRACE(::testing::Message() << static_cast<int>(route) << " " << write
                                          << (into_copy ? " into the copy" : ""));
        Term t(6, 3);
        t << "abcdef\r\nghijkl\r\nmnopqr";
        std::unique_ptr<ScreenBuffer> copy;
        if (route == Route::kClone) {
          copy = t.buffer().Clone();
        } else {
          copy = t.buffer().CreateVisibleSnapshot();
          if (route == Route::kCopyVisibleState) {
            t << "\x1b[1;1Hxyz";
            copy->CopyVisibleStateFrom(t.buffer());
          }
        }
        const std::string source_before = testing_util::ScreenText(t.buffer());
        const std::string copy_before = testing_util::ScreenText(*copy);
        if (into_copy) {
          AnsiParser parser(*copy, LabelTheme());
          parser.Process(write);
          EXPECT_EQ(testing_util::ScreenText(t.buffer()), source_before);
        } else {
          t << write;
          EXPECT_EQ(testing_util::ScreenText(*copy), copy_before);
        }
        EXPECT_SOUND(t.buffer());
        EXPECT_SOUND(*copy);
      }
    }
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// An erase to the end of a row in a colour only lowers the row's mark and
// colours what lies past it; every reader must see those blanks as cells
// in that colour, and every later write must keep what it does not touch.
// A run of every length from every start column over a row already
// written in another colour: the run's cells take its text and colour, the
// cells on each side keep theirs, on the screen and in the history.
TEST(ScreenBufferTest, RunsOfEveryLengthOverWrittenCells) {
  constexpr int kWidth = 24;
  const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWX";
  for (int start = 0; start < 4; ++start) {
    for (int n = 1; start + n <= kWidth; ++n) {
      SCOPED_TRACE(std::to_string(start) + " " + std::to_string(n));
      Term t(kWidth, 2);
      t << "\x1b[32m" << std::string(kWidth, '.') << "\x1b[1;" << std::to_string(start + 1)
        << "H\x1b[31m" << letters.substr(0, static_cast<size_t>(n)) << "\x1b[0m";
      std::string text, colours;
      for (int c = 0; c < kWidth; ++c) {
        const ScreenCell& cell = t.Cell(0, c);
        text += cell.Text();
        const std::string fg = *cell.Style()->Foreground();
        colours += fg == "p1" ? 'r' : fg == "p2" ? 'g' : '?';
      }
      const std::string expected_text = std::string(static_cast<size_t>(start), '.') +
                                        letters.substr(0, static_cast<size_t>(n)) +
                                        std::string(static_cast<size_t>(kWidth - start - n), '.');
      const std::string expected_colours = std::string(static_cast<size_t>(start), 'g') +
                                           std::string(static_cast<size_t>(n), 'r') +
                                           std::string(static_cast<size_t>(kWidth - start - n), 'g');
      EXPECT_EQ(text, expected_text);
      EXPECT_EQ(colours, expected_colours);
      EXPECT_SOUND(t.buffer());
      t << "\x1b[2;1H\n";
      ASSERT_EQ(t.buffer().ScrollbackCount(), 1);
      std::string history;
      for (const ScreenCell& cell : t.buffer().GetScrollbackRow(0)) history += cell.Text();
      EXPECT_EQ(history, expected_text);
    }
  }
}

TEST(ScreenBufferTest, ErasedTailsKeepTheirStyle) {
  struct Case {
    const char* input;
    const char* text;        // row 0
    const char* background;  // row 0 per column: d default, 1 p1, 2 p2
  } cases[] = {
      {"ab\x1b[41m\x1b[K", "ab", "dd111111"},
      {"abcdefgh\x1b[1;3H\x1b[41m\x1b[K\x1b[0m\x1b[1;6HX", "ab   X", "dd111d11"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;4H\x1b[K", "", "111ddddd"},
      {"\x1b[41m\x1b[2K\x1b[42m\x1b[1;5H\x1b[K", "", "11112222"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;3H\x1b[2P", "", "111111dd"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;3H\x1b[2@", "", "11dd1111"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;3H\x1b[2X", "", "11dd1111"},
      {"\x1b[41m\x1b[J", "", "11111111"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;8H\xE4\xB8\xAD", "", "1111111d"},
      {"\x1b[41m\x1b[K\x1b[0mabc", "abc", "ddd11111"},
      {"\x1b[41m\x1b[K\x1b[0m\x1b[1;6H\x1b[1K", "", "dddddd11"},
      {"\x1b[41m\x1b[K\x1b[1;3H\x1b[K", "", "11111111"},
  };
  auto backgrounds = [](ScreenBuffer& b, int row, bool scrollback) {
    std::string out;
    for (int c = 0; c < b.Width(); ++c) {
      const ScreenCell& cell = scrollback ? b.GetScrollbackCell(row, c) : b.GetCell(row, c);
      const ColorString& bg = cell.Style()->Background();
      out += bg == "bg" ? 'd' : bg == "p1" ? '1' : bg == "p2" ? '2' : '?';
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Term t(8, 3);
    t << c.input;
    EXPECT_EQ(t.Row(0), c.text);
    EXPECT_EQ(backgrounds(t.buffer(), 0, false), c.background);
    EXPECT_SOUND(t.buffer());
    auto rebuilt = ScreenBuffer::FromSnapshot(t.buffer().CreateSnapshot(), LabelTheme());
    EXPECT_EQ(rebuilt->GetContentSignature(), t.buffer().GetContentSignature());
    EXPECT_TRUE(ScreenBuffer::HasSameVisualRow(t.buffer(), 0, *rebuilt, 0));
    // Wider: the colour stays as far as the row went; narrower: cut.
    auto wider = t.buffer().Clone();
    wider->Resize(10, 3);
    EXPECT_EQ(backgrounds(*wider, 0, false), std::string(c.background) + "dd");
    EXPECT_SOUND(*wider);
    auto narrower = t.buffer().Clone();
    narrower->Resize(5, 3);
    EXPECT_EQ(backgrounds(*narrower, 0, false), std::string(c.background).substr(0, 5));
    // Into the scrollback and back.
    t << "\x1b[0m\x1b[r\x1b[3;1H\n\n\n";
    ASSERT_EQ(t.buffer().ScrollbackCount(), 3);
    EXPECT_EQ(backgrounds(t.buffer(), 0, true), c.background);
    for (int col = 0; col < 8; ++col) {
      EXPECT_TRUE(t.buffer().GetScrollbackCell(0, col).Equals(rebuilt->GetCell(0, col))) << col;
    }
    // The row that scrolled in is blank in the default style.
    EXPECT_EQ(backgrounds(t.buffer(), 2, false), "dddddddd");
    EXPECT_SOUND(t.buffer());
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// The style cache hands out one object per style, also across its
// emptying: the default's stays the one blanks hold.
TEST(ScreenBufferTest, StyleCacheInternsAcrossItsEmptying) {
  ScreenBuffer b(4, 2, LabelTheme());
  TextStyle red;
  red.foreground = "#FF0000";
  const CellStyle* first = b.ResolveCellStyle(red).get();
  EXPECT_EQ(b.ResolveCellStyle(red).get(), first);
  TextStyle bold_red = red;
  bold_red.bold = true;
  EXPECT_NE(b.ResolveCellStyle(bold_red).get(), first);
  EXPECT_TRUE(b.ResolveCellStyle(bold_red)->Has(TextStyleAttributes::kBold));
  // Past the bound, several times over, each style looked up twice.
  for (int i = 0; i < 3 * static_cast<int>(ScreenBuffer::kMaxCachedStyles); ++i) {
    TextStyle s;
    s.background = "#" + std::to_string(100000 + i);
    const auto& resolved = b.ResolveCellStyle(s);
    EXPECT_EQ(resolved->Background(), s.background);
    const CellStyle* object = resolved.get();
    EXPECT_EQ(b.ResolveCellStyle(s).get(), object) << i;
  }
  EXPECT_EQ(b.ResolveCellStyle(b.DefaultStyle()).get(), b.BlankCell().Style());
  EXPECT_EQ(b.ResolveCellStyle(red)->Foreground(), "#FF0000");
}

// Styles are found by their signatures, which an absent colour and an
// empty one share: such styles stay apart, each with its own colours and
// the signature a style made on its own has.
TEST(ScreenBufferTest, StyleCacheTellsApartStylesOfOneSignature) {
  ScreenBuffer b(4, 2, LabelTheme());
  std::vector<TextStyle> styles(4);
  styles[1].underline_color = "";
  styles[2].foreground = "";
  styles[3].foreground = "";
  styles[3].underline_color = "";
  for (TextStyle& s : styles) s.background = "#102030";
  std::vector<const CellStyle*> objects;
  for (const TextStyle& s : styles) {
    const CellStyle& resolved = *b.ResolveCellStyle(s);
    EXPECT_EQ(resolved.ToTextStyle(), s);
    EXPECT_EQ(resolved.VisualSignature(), CellStyle(s).VisualSignature());
    objects.push_back(&resolved);
  }
  EXPECT_EQ(objects[0]->VisualSignature(), objects[3]->VisualSignature());
  for (size_t i = 0; i < styles.size(); ++i) {
    EXPECT_EQ(b.ResolveCellStyle(styles[i]).get(), objects[i]) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(objects[i], objects[j]) << i << " " << j;
  }
}

// The batched print path takes every well-formed character up to the first
// byte that is not text, and leaves the last three bytes to its caller.
TEST(ScreenBufferTest, PutTextTakesWellFormedTextOnly) {
  struct Case {
    const char* text;
    const char* stop;  // where it stops (the caller reads on from there)
  } cases[] = {
      {"ab\xE4\xB8\xAD\xF0\x9F\xA6\x80" "e\xCC\x81\xC3\xA9 x", "\r\n..."},
      {"\xE2\x9D\xA4\xEF\xB8\x8F\xE2\x94\x80", "\x1b[m..."},
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\xEE\x80\x80", "^[]..."},  // U+10000, U+10FFFF, U+E000
      {"ok", "\xE0\x9F\xBF..."},          // overlong
      {"ok", "\xED\xA0\x80..."},          // surrogate
      {"ok", "\xF0\x8F\xBF\xBF..."},      // overlong
      {"ok", "\xF4\x90\x80\x80..."},      // past U+10FFFF
      {"ok", "\xC1\xBF..."},              // overlong
      {"ok", "\xE4\xB8" "a..."},          // cut short
      {"ok", "\xF5\x80\x80\x80..."},      // no such lead byte
      {"ok", "\x7f..."},
  };
  for (const Case& c : cases) {
    ScreenBuffer b(40, 2, LabelTheme());
    const std::string text = std::string(c.text) + c.stop;
    EXPECT_EQ(b.PutText(text.data(), text.size(), nullptr, nullptr), std::strlen(c.text))
        << testing::PrintToString(text);
    EXPECT_SOUND(b);
  }
}

// A character that starts before the last three bytes of the text it is
// given and ends in them is the last the batched path reads: the bytes
// after the text, here letters, are not its own.
TEST(ScreenBufferTest, PutTextReadsNothingPastItsText) {
  const std::string texts[] = {
      "\xF0\x9F\x98\x80\xE2\x80\x8D\xF0\x9F\x98\x80",  // then a joiner and another
      "ab\xF0\x9F\x98\x80",
  };
  for (const std::string& text : texts) {
    ScreenBuffer b(40, 2, LabelTheme());
    const std::string bytes = text + "zzzz";
    EXPECT_EQ(b.PutText(bytes.data(), text.size(), nullptr, nullptr), text.size())
        << testing::PrintToString(text);
    for (int column = 0; column < 40; ++column) {
      EXPECT_NE(b.GetCell(0, column).Text(), "z") << testing::PrintToString(text) << column;
    }
    EXPECT_SOUND(b);
  }
}

}  // namespace
}  // namespace scrivette
