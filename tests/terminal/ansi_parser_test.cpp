#include "terminal/ansi_parser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using testing_util::Term;

const ColorString& Fg(Term& t, int r, int c) { return t.Cell(r, c).Style()->Foreground(); }
const ColorString& Bg(Term& t, int r, int c) { return t.Cell(r, c).Style()->Background(); }

// Feeds `input` in pieces of `chunk` bytes (0: at once) and returns the
// snapshot JSON, which covers every cell, the cursor and the modes shown.
std::string FeedInChunks(const std::string& input, size_t chunk, int w, int h) {
  Term t(w, h);
  const size_t step = chunk == 0 ? input.size() : chunk;
  for (size_t i = 0; i < input.size(); i += step) {
    t.parser().Process(std::string_view(input).substr(i, step));
  }
  EXPECT_EQ(t.buffer().CheckInvariants(), "");
  return SnapshotToJson(t.buffer().CreateSnapshot());
}

TEST(AnsiParserTest, ChunkBoundariesDoNotChangeTheScreen) {
  const std::string synthetic =
      "plain \x1b[1;38;2;10;20;30mbold\x1b[0m \xE4\xB8\xAD\xF0\x9F\xA6\x80 e\xCC\x81"
      "\x1b]8;;https://example.com\x1b\\link\x1b]8;;\x07 \x1b]0;title\x07"
      "\x1bP1$r...\x1b\\after\x1b(0lqk\x1b(B\x0e\x0f\x1b[?1049h\x1b[2;3Halt"
      "\x1b[?1049l\x1b[3;1H\x1b[4b\xE2\x9D\xA4\xEF\xB8\x8F\x1b[5X\x1b[2@\x1b[L"
      "\x1b[38:2::1:2:3mcolon\x1b""7\x1b[5;5H\x1b""8tail\xFF\xC3(bad";
  const std::string whole = FeedInChunks(synthetic, 0, 20, 6);
  for (size_t chunk : {1u, 2u, 3u, 5u}) {
    EXPECT_EQ(FeedInChunks(synthetic, chunk, 20, 6), whole) << "chunk " << chunk;
  }
}

TEST(AnsiParserTest, ChunkBoundariesOnRealRecordings) {
  const fs::path root = fs::path(SCRIVETTE_TEST_DATA) / "alacritty-ref";
  for (const char* name : {"tmux_htop", "vim_simple_edit", "zsh_tab_completion",
                           "fish_cc", "hyperlinks", "zerowidth", "saved_cursor"}) {
    std::ifstream in(root / name / "alacritty.recording", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string input = ss.str();
    ASSERT_FALSE(input.empty()) << name;
    const std::string whole = FeedInChunks(input, 0, 105, 29);
    for (size_t chunk : {1u, 2u, 3u}) {
      EXPECT_EQ(FeedInChunks(input, chunk, 105, 29), whole)
          << name << " in chunks of " << chunk;
    }
  }
}

TEST(AnsiParserTest, SequencesSplitAcrossChunks) {
  Term t(10, 2);
  t << "\x1b[3" << "1mX";
  EXPECT_EQ(Fg(t, 0, 0), "p1");
  t << "abc\x1b";
  EXPECT_TRUE(t.parser().HasPendingInput());
  t << "[2J";
  EXPECT_EQ(t.Row(0), "");
  // A UTF-8 character cut anywhere is still one character.
  t << "\x1b[H\xF0\x9F" << "\xA6" << "\x80!";
  EXPECT_EQ(t.Cell(0, 0).Text(), "\xF0\x9F\xA6\x80");
  EXPECT_EQ(t.Cell(0, 2).Text(), "!");
  // A cut sequence that turns out invalid becomes U+FFFD, and the byte that
  // broke it is read on its own.
  t << "\x1b[2;1H\xE4\xB8" << "A";
  EXPECT_EQ(t.Row(1), "\xEF\xBF\xBD" "A");
}

TEST(AnsiParserTest, OscStrings) {
  struct Case {
    const char* input;
    const char* link;  // null: no link on "x"
  } cases[] = {
      {"\x1b]0;title\x07x", nullptr},
      {"\x1b]8;;https://example.com\x1b\\x", "https://example.com"},
      {"\x1b]8;id=1;HTTP://Example.com/a;b\x07x", "HTTP://Example.com/a;b"},
      {"\x1b]8;;https://example.com\x07\x1b]8;;\x07x", nullptr},
      {"\x1b]8;;file:///etc/passwd\x07x", nullptr},
      {"\x1b]8;;javascript:alert(1)\x07x", nullptr},
      {"\x1b]8;;https://example.com\x07\x1b]8;;ftp://x\x07x", nullptr},
      {"\x1b]8\x07x", nullptr},
      {"\x1b]8;https://example.com\x07x", nullptr},  // no second ';'
  };
  for (const Case& c : cases) {
    Term t(10, 1);
    t << c.input;
    const std::string* link = t.Cell(0, 0).Link();
    EXPECT_EQ(t.Cell(0, 0).Text(), "x") << c.input;
    if (c.link == nullptr) {
      EXPECT_EQ(link, nullptr) << c.input;
    } else {
      ASSERT_NE(link, nullptr) << c.input;
      EXPECT_EQ(*link, c.link);
    }
  }
}

TEST(AnsiParserTest, UnterminatedStringsHoldBackTheRestUntilTheyEnd) {
  Term t(10, 1);
  t << "\x1bPq#0\x07still inside";
  EXPECT_EQ(t.Row(0), "");  // BEL does not end a DCS
  EXPECT_TRUE(t.parser().HasPendingInput());
  t << "\x1b\\done";
  EXPECT_EQ(t.Row(0), "done");
  for (const char* opener : {"\x1bX", "\x1b^", "\x1b_"}) {
    Term u(10, 1);
    u << opener << "payload\x07" << "\x1b\\ok";
    EXPECT_EQ(u.Row(0), "ok") << opener;
  }
}

// What ends a control string or a sequence in progress, and what the byte
// after it does.
TEST(AnsiParserTest, EscCanAndSubEndWhatIsInProgress) {
  struct Case {
    const char* input;
    const char* row;
    const char* link;  // on the last character; null: none
  } cases[] = {
      {"\x1b]8;;https://a.b\x1b[1mx", "x", "https://a.b"},  // an ESC ends and dispatches
      {"\x1b]8;;https://a.b\x18x", "x", nullptr},           // CAN cancels
      {"\x1b]8;;https://a.b\x1ax", "x", nullptr},           // SUB cancels
      {"\x1bPq\x1b[1mx", "x", nullptr},
      {"\x1bP\x18x", "x", nullptr},
      {"\x1b_a\x1a" "b\x1b^c\x1b" "7d", "bd", nullptr},
      {"\x1b[31\x1b[1mx", "x", nullptr},
      {"\x1b[?25\x18x", "x", nullptr},
      {"\x1b[\x1a" "x", "x", nullptr},
      {"\x1b\x1b[Cx", " x", nullptr},  // ESC ESC: the second one starts the CSI
      {"\x1b\x18x", "x", nullptr},
      {"\x1b(\x1b(0q", "\xE2\x94\x80", nullptr},
      {"\x1b \x18x", "x", nullptr},
      {"\x1b$(Bx", "x", nullptr},  // two intermediates, then the final
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{0}, size_t{1}}) {
      Term t(10, 1);
      const std::string input = c.input;
      const size_t step = chunk == 0 ? input.size() : chunk;
      for (size_t i = 0; i < input.size(); i += step) t << input.substr(i, step);
      EXPECT_EQ(t.Row(0), c.row) << c.input;
      EXPECT_FALSE(t.parser().HasPendingInput()) << c.input;
      const std::string* link = t.Cell(0, static_cast<int>(t.Row(0).size()) - 1).Link();
      if (c.link == nullptr) {
        EXPECT_EQ(link, nullptr) << c.input;
      } else {
        ASSERT_NE(link, nullptr) << c.input;
        EXPECT_EQ(*link, c.link);
      }
    }
  }
}

// A string with no end at all swallows at most the bound; what follows is
// output again, in whatever pieces it arrives.
TEST(AnsiParserTest, ControlStringsAreBounded) {
  for (const char* opener : {"\x1bP", "\x1b]0;", "\x1b_"}) {
    const size_t header = std::string(opener).size() - 2;
    for (size_t piece : {size_t{4096}, size_t{1} << 21}) {
      Term t(10, 1);
      const std::string swallowed(AnsiParser::kMaxControlString - header, 'x');
      const std::string input = opener + swallowed + "after";
      for (size_t i = 0; i < input.size(); i += piece) t << input.substr(i, piece);
      EXPECT_EQ(t.Row(0), "after") << opener;
      EXPECT_FALSE(t.parser().HasPendingInput());
      // One byte less and "a" is the last byte of the string.
      Term u(10, 1);
      const std::string shorter = opener + swallowed.substr(1) + "after";
      for (size_t i = 0; i < shorter.size(); i += piece) u << shorter.substr(i, piece);
      EXPECT_EQ(u.Row(0), "fter") << opener;
    }
  }
}

TEST(AnsiParserTest, LongOscIsBoundedAndIgnored) {
  Term t(10, 1);
  const std::string uri = "https://example.com/" + std::string(1 << 18, 'a');
  // Fed in pieces: the payload is never kept past the cap.
  t << "\x1b]8;;";
  for (size_t i = 0; i < uri.size(); i += 4096) t << uri.substr(i, 4096);
  t << "\x07x";
  EXPECT_EQ(t.Cell(0, 0).Text(), "x");
  EXPECT_EQ(t.Cell(0, 0).Link(), nullptr);
  EXPECT_FALSE(t.parser().HasPendingInput());
  // One just under the cap is kept.
  const std::string fits = "https://e.com/" +
                           std::string(AnsiParser::kMaxOscPayload - 16 - 3, 'b');
  t << "\x1b]8;;" << fits << "\x07y";
  ASSERT_NE(t.Cell(0, 1).Link(), nullptr);
  EXPECT_EQ(*t.Cell(0, 1).Link(), fits);
}

TEST(AnsiParserTest, CaretNotationOsc) {
  struct Case {
    const char* input;
    const char* row;
  } cases[] = {
      {"a^[]0;title\x07" "b", "ab"},
      {"a^[]0;title^[\\b", "ab"},
      {"a^[]0;title\x1b\\b", "ab"},
      {"a^b^[c", "a^b^[c"},     // not a caret OSC
      {"a^[]8;;https://x.com\x07" "b", "ab"},  // not even OSC 8 is read
      // Without a terminator in reach it is the text it is.
      {"a^[]0;title^Gb", "a^[]0;title^Gb"},
      {"a^[]0;t\r\x07" "b", "b^[]0;t"},  // the line ended first
      {"a^[]0;t\x1b[1mb", "a^[]0;tb"},
  };
  for (const Case& c : cases) {
    Term t(20, 1);
    t << c.input;
    EXPECT_EQ(t.Row(0), c.row) << c.input;
    EXPECT_EQ(t.Cell(0, 1).Link(), nullptr);
    EXPECT_FALSE(t.parser().HasPendingInput());
  }
  // Too far away, or in the next chunk: text, and nothing is held back.
  const std::string far = "^[]" + std::string(AnsiParser::kMaxCaretOsc, 'x');
  Term t(static_cast<int>(far.size()) + 1, 1);
  t << far + "\x07";
  EXPECT_EQ(t.Row(0), far);
  Term u(20, 1);
  u << "a^[]0;t" << "\x07" "b";
  EXPECT_EQ(u.Row(0), "a^[]0;tb");
}

// A '^' that opens no caret OSC is printed inside the run of text around
// it: the same cells, styles, history and cursor as one character at a
// time, wherever it stands in the run or the chunk.
TEST(AnsiParserTest, CaretsInsideRunsOfText) {
  struct Case {
    const char* input;
    const char* row;     // row 0 after the input
    int caret_column;    // a '^' there is in red, -1: none to check
  } cases[] = {
      {"\x1b[31ma^b", "a^b", 1},
      {"\x1b[31m^~~~~~", "^~~~~~", 0},
      {"\x1b[31mx^^y^", "x^^y^", 4},
      {"\x1b[31mab^[c", "ab^[c", 2},
      {"\x1b[31m  ^", "  ^", 2},
      {"\x1b[31mlong run past eight ^ and more^", "long run past eight ^ and more^", 20},
      {"\x1b[31ma^[]0;t\x07" "b^c", "ab^c", 2},  // a caret OSC still ends the run
      {"\x1b[31ma^b\x1b[0m^", "a^b^", 1},
  };
  for (const Case& c : cases) {
    Term t(40, 2);
    t << c.input;
    EXPECT_EQ(t.Row(0), c.row) << c.input;
    EXPECT_EQ(t.buffer().CheckInvariants(), "") << c.input;
    if (c.caret_column >= 0) {
      EXPECT_EQ(t.Cell(0, c.caret_column).Text(), "^") << c.input;
      EXPECT_EQ(Fg(t, 0, c.caret_column), "p1") << c.input;
    }
  }
  // Whole, and cut everywhere (the caret OSC is left out: a '^' at the end
  // of a piece is printed by rule), at a width that wraps, with the rows
  // scrolled into the history read back too.
  const std::string stream =
      "  12 | f(x, \x1b[38;5;9my\x1b[39m);\r\n      | \x1b[1;32m   ^~~~~~\x1b[0m\r\n"
      "a^b^^c ^ d^[e ^\r\n^\x1b[7m^\x1b[0m^ tail^\r\n";
  auto feed = [&](size_t piece) {
    Term t(9, 2);
    for (size_t i = 0; i < stream.size(); i += piece) {
      t << std::string_view(stream).substr(i, piece);
    }
    EXPECT_EQ(t.buffer().CheckInvariants(), "");
    std::string history;
    for (int r = 0; r < t.buffer().ScrollbackCount(); ++r) {
      for (const ScreenCell& cell : t.buffer().GetScrollbackRow(r)) {
        history += std::string(cell.Text()) + (cell.Style()->Has(TextStyleAttributes::kBold) ? "*" : "");
      }
      history += "|";
    }
    return SnapshotToJson(t.buffer().CreateSnapshot()) + history;
  };
  const std::string whole = feed(stream.size());
  EXPECT_NE(whole.find("^*~*"), std::string::npos) << whole;
  for (size_t piece : {1u, 2u, 3u, 7u}) EXPECT_EQ(feed(piece), whole) << "pieces of " << piece;
}

// An erase to the end of the line without parameters, the one a coloured
// log sends after its colours, is read whole without its parameters being
// set; cut anywhere it erases the same cells in the same style.
TEST(AnsiParserTest, EraseToEndOfLineWholeOrCut) {
  struct Case {
    const char* input;
    const char* row;
    int column;      // a cell the erase left blank in the current background
    const char* bg;  // its background
  } cases[] = {
      {"abcdef\x1b[3D\x1b[44m\x1b[K", "abc", 4, "p4"},
      {"abcdef\r\x1b[41m\x1b[K" "x", "x", 5, "p1"},
      {"\x1b[1;32m ^~~\x1b[0m\x1b[K t", " ^~~ t", 7, "bg"},
      {"abcdefghij\x1b[42m\x1b[K", "abcdefghi", 9, "p2"},  // a wrap pending: the last cell goes
      {"abc\x1b[5G\x1b[43m\x1b[K\x1b[0m\x1b[1K", "", 8, "p3"},  // after an EL 1
      {"ab\x1b[K\x1b[0K\x1b[;K" "cd", "abcd", 6, "bg"},
  };
  for (const Case& c : cases) {
    const std::string input = c.input;
    const std::string whole = FeedInChunks(input, 0, 10, 2);
    for (size_t chunk : {1u, 2u, 3u}) EXPECT_EQ(FeedInChunks(input, chunk, 10, 2), whole) << input;
    Term t(10, 2);
    t << input;
    EXPECT_EQ(t.Row(0), c.row) << input;
    EXPECT_EQ(t.Cell(0, c.column).Text(), " ") << input;
    EXPECT_EQ(Bg(t, 0, c.column), c.bg) << input;
  }
}

TEST(AnsiParserTest, CsiParameterTextIsNeverExecuted) {
  Term t(10, 3);
  t << "\x1b[31m" << "\x1b[1\n2m" << "x";
  EXPECT_EQ(t.buffer().CursorRow(), 0);  // the LF was parameter text
  EXPECT_EQ(Fg(t, 0, 0), "fg");          // one missing parameter: reset
  EXPECT_FALSE(t.Cell(0, 0).Style()->Has(TextStyleAttributes::kBold));
  // Other controls are parameter text too: "2<BS>" is missing, so CUF 1.
  t << "\x1b[2\b" "C" << "y";
  EXPECT_EQ(t.Cell(0, 2).Text(), "y");
}

TEST(AnsiParserTest, PrivateModesAndQueries) {
  Term t(10, 3);
  t << "\x1b[?25l";
  EXPECT_FALSE(t.buffer().CursorVisible());
  t << "\x1b[?1049h" << "x" << "\x1b[?1049h";
  EXPECT_EQ(t.Row(0), "x");
  t << "\x1b[?1049l";
  const std::string before = SnapshotToJson(t.buffer().CreateSnapshot());
  const TextStyle style = t.parser().CurrentStyle();
  t << "\x1b[>4;2m" << "\x1b[6n" << "\x1b[c" << "\x1b[>c" << "\x1b[?1$p" << "\x1b[?h"
    << "\x1b[18t" << "\x1b[5q";
  EXPECT_EQ(SnapshotToJson(t.buffer().CreateSnapshot()), before);
  EXPECT_EQ(t.parser().CurrentStyle(), style);
}

// The current style keeps the strings of colours and the flags that did not
// change; after any walk through true, palette, indexed and theme colours
// and attributes it holds those of the rendition, and so do the cells
// printed in it.
TEST(AnsiParserTest, CurrentStyleFollowsEveryColourChange) {
  struct Step {
    const char* sgr;
    const char* fg;  // null: absent
    const char* bg;
    const char* ul;
    uint16_t attributes = 0;
  } steps[] = {
      {"\x1b[38;2;1;2;3m", "#010203", "bg", nullptr},
      {"\x1b[48;2;4;5;6m", "#010203", "#040506", nullptr},
      {"\x1b[39m", "fg", "#040506", nullptr},
      {"\x1b[31;49m", "p1", "bg", nullptr},
      {"\x1b[58;2;7;8;9m", "p1", "bg", "#070809"},
      {"\x1b[38;5;200;59m", "#FF00D7", "bg", nullptr},
      {"\x1b[0;44m", "fg", "p4", nullptr},
      {"\x1b[38;2;1;2;3m", "#010203", "p4", nullptr},
      {"\x1b[m", "fg", "bg", nullptr},
      {"\x1b[38;2;1;2;4;48;5;3m", "#010204", "p3", nullptr},
      {"\x1b[39;49;1m", "fg", "bg", nullptr, 1},
      {"\x1b[3m", "fg", "bg", nullptr, 3},
      {"\x1b[38;2;9;9;9m", "#090909", "bg", nullptr, 3},
      {"\x1b[38;2;9;9;8m", "#090908", "bg", nullptr, 3},
      {"\x1b[22m", "#090908", "bg", nullptr, 2},
      {"\x1b[23;38;2;10;11;12m", "#0A0B0C", "bg", nullptr, 0},
      {"\x1b[5;38;2;10;11;12m", "#0A0B0C", "bg", nullptr, 256},
      {"\x1b[0m", "fg", "bg", nullptr, 0},
  };
  auto color = [](const char* c) { return c == nullptr ? ColorString() : ColorString(c); };
  Term t(40, 1);
  int column = 0;
  for (const Step& s : steps) {
    t << s.sgr << "x";
    const TextStyle& style = t.parser().CurrentStyle();
    EXPECT_EQ(style.foreground, color(s.fg)) << s.sgr + 1;
    EXPECT_EQ(style.background, color(s.bg)) << s.sgr + 1;
    EXPECT_EQ(style.underline_color, color(s.ul)) << s.sgr + 1;
    EXPECT_EQ(static_cast<uint16_t>(CellStyle::GetFlags(style)), s.attributes) << s.sgr + 1;
    EXPECT_EQ(t.Cell(0, column).Style()->ToTextStyle(), style) << s.sgr + 1;
    ++column;
  }
}

TEST(AnsiParserTest, SgrColoursAndAttributes) {
  struct Case {
    const char* sgr;
    ColorString fg, bg, ul;
    TextStyleAttributes attrs;
  } cases[] = {
      {"38;5;196", "#FF0000", "bg", {}, TextStyleAttributes::kNone},
      {"38;2;300;-5;128", "#FF0080", "bg", {}, TextStyleAttributes::kNone},
      {"38;5", "fg", "bg", {}, TextStyleAttributes::kBlink},
      {"48:2::1:2:3", "fg", "#010203", {}, TextStyleAttributes::kNone},
      {"48;2;;1;2;3", "fg", "#010203", {}, TextStyleAttributes::kNone},
      {"38;5;7", "p7", "bg", {}, TextStyleAttributes::kNone},
      {"38;5;232", "#080808", "bg", {}, TextStyleAttributes::kNone},
      {"38;5;255", "#EEEEEE", "bg", {}, TextStyleAttributes::kNone},
      {"38;5;16", "#000000", "bg", {}, TextStyleAttributes::kNone},
      {"38;5;67", "#5F87AF", "bg", {}, TextStyleAttributes::kNone},
      {"38;5;999", "#EEEEEE", "bg", {}, TextStyleAttributes::kNone},
      // Too few components: only 38 is consumed, then 2, 1, 2 are read as codes.
      {"38;2;1;2", "fg", "bg", {}, TextStyleAttributes::kFaint},
      {"58;5;1", "fg", "bg", "p1", TextStyleAttributes::kNone},
      {"58;5;1;59", "fg", "bg", {}, TextStyleAttributes::kNone},
      {"31;42", "p1", "p2", {}, TextStyleAttributes::kNone},
      {"91;103", "p9", "p11", {}, TextStyleAttributes::kNone},
      {"31;39;42;49", "fg", "bg", {}, TextStyleAttributes::kNone},
      {"1;2", "fg", "bg", {}, TextStyleAttributes::kFaint},
      {"2;1", "fg", "bg", {}, TextStyleAttributes::kBold},
      {"1;;4", "fg", "bg", {}, TextStyleAttributes::kUnderline},
      {"3;4;5;7;8;9;53", "fg", "bg", {},
       TextStyleAttributes::kItalic | TextStyleAttributes::kUnderline |
           TextStyleAttributes::kBlink | TextStyleAttributes::kReversed |
           TextStyleAttributes::kHidden | TextStyleAttributes::kStrikethrough |
           TextStyleAttributes::kOverline},
      {"1;3;4;5;7;8;9;53;22;23;24;25;27;28;29;55", "fg", "bg", {},
       TextStyleAttributes::kNone},
      {"21;6", "fg", "bg", {}, TextStyleAttributes::kUnderline | TextStyleAttributes::kBlink},
      {"31;", "fg", "bg", {}, TextStyleAttributes::kNone},
      {"", "fg", "bg", {}, TextStyleAttributes::kNone},
      // A colon group is one code with its sub-parameters.
      {"31;4:0", "p1", "bg", {}, TextStyleAttributes::kNone},
      {"4:3", "fg", "bg", {}, TextStyleAttributes::kUnderline},
      {"4:1;4:0", "fg", "bg", {}, TextStyleAttributes::kNone},
      {"4:5;1", "fg", "bg", {}, TextStyleAttributes::kUnderline | TextStyleAttributes::kBold},
      {"4:6", "fg", "bg", {}, TextStyleAttributes::kNone},
      {"4;4:9", "fg", "bg", {}, TextStyleAttributes::kUnderline},
      {"38:2:0:1:2:3", "#010203", "bg", {}, TextStyleAttributes::kNone},
      {"38:2:1:2:3", "#010203", "bg", {}, TextStyleAttributes::kNone},
      {"38:2:9:1:2:3:4:5", "#010203", "bg", {}, TextStyleAttributes::kNone},
      {"38:5:9", "p9", "bg", {}, TextStyleAttributes::kNone},
      {"38:5;1", "fg", "bg", {}, TextStyleAttributes::kBold},
      {"38:2:1:2;3", "fg", "bg", {}, TextStyleAttributes::kItalic},
      {"58:2::9:8:7;48:5:196", "fg", "#FF0000", "#090807", TextStyleAttributes::kNone},
      {"1:2;3", "fg", "bg", {}, TextStyleAttributes::kItalic},
      {"38;2:1:2:3", "#010203", "bg", {}, TextStyleAttributes::kNone},
  };
  for (const Case& c : cases) {
    Term t(4, 1);
    t << "\x1b[44;1m\x1b[0m" << "\x1b[" << c.sgr << "mx";
    const CellStyle& s = *t.Cell(0, 0).Style();
    EXPECT_EQ(s.Foreground(), c.fg) << c.sgr;
    EXPECT_EQ(s.Background(), c.bg) << c.sgr;
    EXPECT_EQ(s.UnderlineColor(), c.ul) << c.sgr;
    EXPECT_EQ(static_cast<int>(s.Attributes()), static_cast<int>(c.attrs)) << c.sgr;
  }
}

// A theme may list fewer than 16 palette colours: the basic codes then give
// no colour at all, the 256-colour codes an empty one.
TEST(AnsiParserTest, ShortPaletteColours) {
  const Theme theme("short", "bg", "fg", {"p0", "p1"});
  struct Case {
    const char* sgr;
    ColorString fg, bg;
  } cases[] = {
      {"31;40", "p1", "p0"},
      {"32;43", std::nullopt, std::nullopt},
      {"97;107", std::nullopt, std::nullopt},
      {"38;5;1;48;5;0", "p1", "p0"},
      {"38;5;2;48;5;15", "", ""},
      {"38;5;20", "#0000D7", "bg"},
      {"32;39;43;49", "fg", "bg"},
  };
  for (const Case& c : cases) {
    Term t(4, 1, theme);
    t << "\x1b[" << c.sgr << "mx\x1b[K";
    for (int col : {0, 1}) {  // printed, then erased in the same rendition
      const CellStyle& s = *t.Cell(0, col).Style();
      EXPECT_EQ(s.Foreground(), c.fg) << c.sgr << " column " << col;
      EXPECT_EQ(s.Background(), c.bg) << c.sgr << " column " << col;
    }
    EXPECT_EQ(t.parser().CurrentStyle(), t.Cell(0, 0).Style()->ToTextStyle()) << c.sgr;
  }
}

// The parser works out a new style's signature from its colour codes: it is
// the one a style made from the same strings has, for true colours of every
// digit, palette and theme colours (present, absent or empty) and
// underline colours, in each place.
TEST(AnsiParserTest, ParsedStylesHaveTheSignatureOfTheirStrings) {
  const Theme short_theme("short", "bg", "fg", {"p0", "p1"});
  const char* sgrs[] = {
      "38;2;0;0;0",          "38;2;255;255;255",       "38;2;9;10;15",
      "38;2;16;159;160",     "38;2;171;205;239",       "48;2;1;35;69;38;2;103;137;171",
      "58;2;222;173;190",    "38;5;1;48;5;15;58;5;200", "31;42;1",
      "91;103;3;4",          "38;5;2;48;5;0",          "32;43",
      "0",                   "38;2;18;52;86;1;2;3;4;5;7;8;9;53",
  };
  for (const Theme* theme : {&Theme::Dark(), &short_theme}) {
    Term t(4, 1, *theme);
    for (const char* sgr : sgrs) {
      t << "\x1b[H\x1b[0;" << sgr << "mx";
      const CellStyle& s = *t.Cell(0, 0).Style();
      EXPECT_EQ(s.ToTextStyle(), t.parser().CurrentStyle()) << sgr;
      EXPECT_EQ(s.VisualSignature(), CellStyle(s.ToTextStyle()).VisualSignature()) << sgr;
    }
  }
  // Each true colour spelled with upper-case digits.
  Term t(4, 1);
  for (uint32_t v = 0; v < 256; v += 15) {
    const uint32_t r = v, g = 255 - v, b = (v * 7) % 256;
    t << "\x1b[H\x1b[38;2;" << std::to_string(r) << ";" << std::to_string(g) << ";"
      << std::to_string(b) << "mx";
    char expected[8];
    std::snprintf(expected, sizeof expected, "#%02X%02X%02X", r, g, b);
    const CellStyle& s = *t.Cell(0, 0).Style();
    EXPECT_EQ(s.Foreground(), std::string(expected)) << v;
    EXPECT_EQ(s.VisualSignature(), CellStyle(s.ToTextStyle()).VisualSignature()) << v;
  }
}

// Many renditions in turn, each coming back later: every cell keeps the
// colour it was printed in, and the parser reports the rendition it uses.
TEST(AnsiParserTest, ManyRenditionsInTurn) {
  Term t(20, 10);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 200; ++i) {
      t << "\x1b[" << std::to_string(i / 20 + 1) << ";" << std::to_string(i % 20 + 1) << "H"
        << "\x1b[0;38;2;" << std::to_string(i) << ";" << std::to_string(round) << ";7"
        << (i % 3 == 0 ? ";1" : "") << (i % 7 == 0 ? ";48;5;" + std::to_string(i) : "")
        << "m" << "x";
    }
  }
  for (int i = 0; i < 200; ++i) {
    const CellStyle& s = *t.Cell(i / 20, i % 20).Style();
    char expected[8];
    std::snprintf(expected, sizeof expected, "#%02X0107", i);
    EXPECT_EQ(s.Foreground(), std::string(expected)) << i;
    EXPECT_EQ(s.Has(TextStyleAttributes::kBold), i % 3 == 0) << i;
    EXPECT_EQ(s.Background() == "bg", i % 7 != 0) << i;
  }
  EXPECT_EQ(t.parser().CurrentStyle(), t.Cell(9, 19).Style()->ToTextStyle());
  EXPECT_EQ(t.buffer().CheckInvariants(), "");
}

TEST(AnsiParserTest, CursorMovesAndRegion) {
  struct Case {
    const char* seq;
    int row, col;
  } cases[] = {
      {"\x1b[2147483647C", 2, 9},  {"\x1b[99A", 0, 4},      {"\x1b[2B", 4, 4},
      {"\x1b[e", 3, 4},            {"\x1b[a", 2, 5},        {"\x1b[0D", 2, 3},
      {"\x1b[E", 3, 0},            {"\x1b[2F", 0, 0},       {"\x1b[7G", 2, 6},
      {"\x1b[0`", 2, 0},           {"\x1b[;5H", 0, 4},      {"\x1b[2;3f", 1, 2},
      {"\x1b[99;99H", 5, 9},       {"\x1b[4d", 3, 4},       {"\x1b[5;1r", 0, 0},
      {"\x1b[2;4r", 0, 0},         {"\x1b[?6h", 0, 0},      {"\x1b[2;4r\x1b[?6h\x1b[2;1H", 2, 0},
      {"\x1b[2;4r\x1b[?6h\x1b[9d", 3, 0},  // origin mode: inside the region
      {"\x1b" "E", 3, 0},         {"\x1b" "D", 3, 4},
      {"\x1bM", 1, 4},             {"\x1b[s\x1b[H\x1b[u", 2, 4},
      // Colon groups outside SGR read as missing parameters.
      {"\x1b[2:3H", 0, 0},         {"\x1b[2;3:4H", 1, 0},    {"\x1b[2:1;3H", 0, 2},
      // Vertical moves stop at the region's margins from inside it.
      {"\x1b[2;4r\x1b[3;5H\x1b[9A", 1, 4}, {"\x1b[2;4r\x1b[3;5H\x1b[9B", 3, 4},
      {"\x1b[2;4r\x1b[3;5H\x1b[9E", 3, 0}, {"\x1b[2;4r\x1b[3;5H\x1b[9F", 1, 0},
      {"\x1b[2;4r\x1b[6;5H\x1b[9A", 1, 4}, {"\x1b[2;4r\x1b[1;5H\x1b[9B", 3, 4},
      {"\x1b[2;4r\x1b[1;5H\x1b[9A", 0, 4}, {"\x1b[2;4r\x1b[6;5H\x1b[9B", 5, 4},
      {"\x1b[2;4r\x1b[?6h\x1b[9;9H", 3, 8},
      // Past the 32-bit range a count is missing (one); leading zeros in
      // parameter texts of every length count for nothing.
      {"\x1b[2147483648C", 2, 5},  {"\x1b[99999999999999D", 2, 3},
      {"\x1b[0000000000000002C", 2, 6}, {"\x1b[00000000000000002C", 2, 6},
      {"\x1b[0000000000000;0003H", 0, 2},
      // Cursor positions of plain parameters: zero, missing and out of
      // range read as one, a third is ignored, up to sixteen bytes of text.
      {"\x1b[H", 0, 0},            {"\x1b[0;0H", 0, 0},     {"\x1b[4H", 3, 0},
      {"\x1b[4;H", 3, 0},          {"\x1b[;H", 0, 0},       {"\x1b[2;3;4H", 1, 2},
      {"\x1b[6;7f", 5, 6},         {"\x1b[2147483648;3H", 0, 2},
      {"\x1b[2;2147483647H", 1, 9}, {"\x1b[0000000000002;4H", 1, 3},
      {"\x1b[000000000000005H", 4, 0}, {"\x1b[9999999999999999H", 0, 0},
      {"\x1b[2;4r\x1b[?6h\x1b[2;3H", 2, 2}, {"\x1b[2;4r\x1b[?6h\x1b[;3f", 1, 2},
      {"\x1b[2;4r\x1b[?6h\x1b[0;3H", 1, 2},
  };
  // Whole, where plain parameters are read as the sequence is found, and
  // byte by byte, where they are read one at a time.
  for (const Case& c : cases) {
    for (bool bytewise : {false, true}) {
      Term t(10, 6);
      t << "\x1b[3;5H";
      if (bytewise) {
        for (const char* p = c.seq; *p != '\0'; ++p) t << std::string_view(p, 1);
      } else {
        t << c.seq;
      }
      EXPECT_EQ(t.buffer().CursorRow(), c.row) << c.seq << (bytewise ? " byte by byte" : "");
      EXPECT_EQ(t.buffer().CursorColumn(), c.col) << c.seq << (bytewise ? " byte by byte" : "");
    }
  }
  Term t(10, 6);
  t << "\x1b[5;1r";
  EXPECT_EQ(t.buffer().ScrollTop(), 0);
  EXPECT_EQ(t.buffer().ScrollBottom(), 5);
}

TEST(AnsiParserTest, CharacterSets) {
  Term t(10, 1);
  t << "\x1b(0q\x1b(Bq\x1b)0\x0eq\x0fq" << "\x1b(0s`~";
  EXPECT_EQ(t.Row(0), "\xE2\x94\x80q\xE2\x94\x80qs\xE2\x97\x86\xC2\xB7");
}

TEST(AnsiParserTest, SaveAndRestore) {
  Term t(10, 3);
  t << "\x1b[2;3H" << "\x1b" "8" << "x";  // restore without save
  EXPECT_EQ(t.Cell(0, 0).Text(), "x");
  EXPECT_EQ(Fg(t, 0, 0), std::nullopt);  // a style without colours
  EXPECT_EQ(Bg(t, 0, 0), std::nullopt);
  Term u(10, 3);
  u << "\x1b[31m\x1b(0\x1b]8;;https://a.b\x07\x1b[2;3H\x1b" "7"
    << "\x1b[0m\x1b(B\x1b]8;;\x07\x1b[H" << "\x1b" "8" << "q";
  EXPECT_EQ(u.Cell(1, 2).Text(), "\xE2\x94\x80");
  EXPECT_EQ(Fg(u, 1, 2), "p1");
  ASSERT_NE(u.Cell(1, 2).Link(), nullptr);
}

TEST(AnsiParserTest, ResetIsPartial) {
  Term t(10, 4);
  t << "\x1b[2;3r\x1b[?1;2004;7h\x1b[?7l\x1b[31mtext\x1b]8;;https://a.b\x07\x1b(0\x1b" "c" << "q";
  EXPECT_TRUE(t.buffer().Autowrap());
  EXPECT_EQ(t.Cell(0, 0).Text(), "\xE2\x94\x80");  // character set kept
  EXPECT_EQ(Fg(t, 0, 0), "fg");
  EXPECT_EQ(t.Cell(0, 0).Link(), nullptr);
  EXPECT_EQ(t.buffer().ScrollTop(), 1);  // region kept
  EXPECT_FALSE(t.parser().InputModes().application_cursor_keys);
  EXPECT_FALSE(t.parser().InputModes().bracketed_paste);
}

TEST(AnsiParserTest, ZeroWidthAndMarks) {
  Term t(10, 1);
  t << "\xF0\x9F\x98\x80\xE2\x80\x8D\xF0\x9F\x98\x80" << "e\xCC\x81" << "a\xC2\xAD" "b";
  EXPECT_EQ(t.Cell(0, 0).Text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(t.Cell(0, 2).Text(), "\xF0\x9F\x98\x80");
  EXPECT_EQ(t.Cell(0, 4).Text(), "e\xCC\x81");
  EXPECT_EQ(t.Row(0).substr(t.Row(0).size() - 2), "ab");
}

// What a code point after "a" does, fed whole and split into single bytes
// (the split form is decoded by the general path, the whole form by the
// looked-up one; both must agree with the rules).
TEST(AnsiParserTest, CodePointsPrintJoinOrVanishByTheirKind) {
  struct Case {
    char32_t cp;
    const char* row;  // after "a", the code point, "b"
    int column;       // cursor column afterwards
  } cases[] = {
      {0x85, "ab", 2},                             // C1 control: ignored
      {0xAD, "ab", 2},                             // soft hyphen: dropped
      {0xE9, "a\xC3\xA9" "b", 3},                   // narrow
      {0x301, "a\xCC\x81" "b", 2},                  // mark: joins the a
      {0xFE0F, "a\xEF\xB8\x8F" "b", 3},             // variation selector: joins, widens
      {0x3042, "a\xE3\x81\x82" "b", 4},             // wide kana
      {0x1F600, "a\xF0\x9F\x98\x80" "b", 4},       // wide emoji
      {0x1F650, "a\xF0\x9F\x99\x90" "b", 3},       // narrow in plane 1
      {0x1D167, "a\xF0\x9D\x85\xA7" "b", 3},       // a plane-1 mark prints narrow
      {0x20000, "a\xF0\xA0\x80\x80" "b", 4},       // plane 2: wide
      {0xE0001, "a\xF3\xA0\x80\x81" "b", 3},       // plane 14: narrow
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<uint32_t>(c.cp)));
    std::string input = "a";
    text::AppendUtf8(input, c.cp);
    input += "b";
    for (bool bytewise : {false, true}) {
      Term t(8, 1);
      if (bytewise) {
        for (char ch : input) t << std::string_view(&ch, 1);
      } else {
        t << input;
      }
      std::string row;
      for (int col = 0; col < 8; ++col) {
        if (!t.Cell(0, col).IsWideContinuation()) row += t.Cell(0, col).Text();
      }
      while (!row.empty() && row.back() == ' ') row.pop_back();
      EXPECT_EQ(row, c.row) << (bytewise ? "byte by byte" : "whole");
      EXPECT_EQ(t.buffer().CursorColumn(), c.column);
    }
  }
}

TEST(AnsiParserTest, EscapeConsumesAWholeCharacter) {
  Term t(10, 1);
  t << "\x1b\xC3\xA9" "a" << "\x1b(\xE4\xB8\xAD" "b" << "\x1b#\xF0\x9F\x98\x80" "c";
  EXPECT_EQ(t.Row(0), "abc");
}

TEST(AnsiParserTest, ManyParametersAreBounded) {
  Term t(10, 1);
  std::string seq = "\x1b[";
  for (int i = 0; i < 100000; ++i) seq += "1;";
  t << seq << "31mx";
  EXPECT_TRUE(t.Cell(0, 0).Style()->Has(TextStyleAttributes::kBold));
  EXPECT_EQ(Fg(t, 0, 0), "fg");  // the 31 was past the kept parameters
}

TEST(AnsiParserTest, ControlsAreIgnoredOrActedOn) {
  Term t(10, 2);
  t << "a\x01\x7f\x05" "b\xC2\x85\xC2\x9B" "c\x07" "d";
  EXPECT_EQ(t.Row(0), "abcd");
}

TEST(AnsiParserTest, InputModes) {
  using T = TerminalMouseTrackingModes;
  using E = TerminalMouseEncodingModes;
  Term t(10, 2);
  TerminalInputModes& m = t.parser().InputModes();
  t << "\x1b[?1000;1006h";
  EXPECT_TRUE(HasMode(m.mouse_tracking, T::kClick));
  EXPECT_TRUE(HasMode(m.mouse_encoding, E::kSgr));
  t << "\x1b[?1006l\x1b[?1002;1003;9;1005;1015h";
  EXPECT_TRUE(HasMode(m.mouse_tracking, T::kClick));
  EXPECT_FALSE(HasMode(m.mouse_encoding, E::kSgr));
  EXPECT_EQ(static_cast<uint32_t>(m.mouse_tracking), 15u);
  EXPECT_EQ(static_cast<uint32_t>(m.mouse_encoding), 5u);
  t << "\x1b[?1002l";
  EXPECT_EQ(static_cast<uint32_t>(m.mouse_tracking), 13u);
  t << "\x1b[?1;2004;1004h\x1b=";
  EXPECT_TRUE(m.application_cursor_keys);
  EXPECT_TRUE(m.bracketed_paste);
  EXPECT_TRUE(m.focus_events);
  EXPECT_TRUE(m.application_keypad);
  t << "\x1b>";
  EXPECT_FALSE(m.application_keypad);
  t << "\x1b" "c";
  EXPECT_FALSE(m.application_cursor_keys);
  EXPECT_FALSE(m.bracketed_paste);
  EXPECT_FALSE(m.focus_events);
  EXPECT_EQ(m.mouse_tracking, T::kNone);
  EXPECT_EQ(m.mouse_encoding, E::kNone);
  // 1049 reaches the modes too and changes nothing there.
  TerminalInputModes before = m;
  t << "\x1b[?1049h";
  EXPECT_EQ(m.bracketed_paste, before.bracketed_paste);
  EXPECT_EQ(TerminalInputModes::SetFlag(T::kClick, T::kX10, true),
            static_cast<T>(9));
  EXPECT_EQ(TerminalInputModes::SetFlag(static_cast<T>(9), T::kX10, false), T::kClick);
  // A parser made without modes owns its own.
  ScreenBuffer b(4, 1, testing_util::LabelTheme());
  AnsiParser own(b, testing_util::LabelTheme());
  own.Process("\x1b[?2004h");
  EXPECT_TRUE(own.InputModes().bracketed_paste);
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Random output biased towards control sequences, fed in random pieces;
// the screen must stay sound after every piece, and the same stream fed
// whole must give the same screen. (Caret-notation OSCs are left out: a '^'
// at the very end of a piece is printed by rule, so they depend on where
// pieces are cut.)
TEST(AnsiParserTest, RandomStreamsKeepTheScreenSound) {
  static const char* kTokens[] = {
      "\x1b[", "\x1b]", "\x1bP", "\x1b\\", "\x07", "\x1b", "\x1b(0", "\x1b(B", "\x0e",
      "\x0f", ";", ":", "?", "1", "2", "5", "38", "48", "999999999999", "-3", "m", "H",
      "J", "K", "L", "M", "P", "@", "X", "b", "r", "S", "T", "h", "l", "1049", "47",
      "6", "25", "4", "g", "\x1b" "7", "\x1b" "8", "\x1b" "c", "\x1b" "M", "\x1b" "D",
      "\r", "\n", "\b", "\t", " ", "abc", "\xE4\xB8\xAD", "\xF0\x9F\xA6\x80",
      "\xCC\x81", "\xEF\xB8\x8F", "\xE2\x80\x8D", "\xFF", "\xC3", "8;;",
      "https://x.y", "\x1b[?1049h", "\x1b[?6h", "\x1b[2;5r", "\x1b[99b"};
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 60; ++round) {
    std::string stream;
    while (stream.size() < 4000) stream += kTokens[next() % std::size(kTokens)];
    const int width = 1 + static_cast<int>(next() % 30);
    const int height = 1 + static_cast<int>(next() % 10);
    Term t(width, height);
    for (size_t i = 0; i < stream.size();) {
      const size_t n = 1 + next() % 64;
      t << std::string_view(stream).substr(i, n);
      i += n;
      const std::string problem = t.buffer().CheckInvariants();
      ASSERT_EQ(problem, "") << "round " << round << " after " << i << " bytes";
      if (next() % 16 == 0) {
        auto copy = t.buffer().CreateVisibleSnapshot();
        ASSERT_EQ(copy->CheckInvariants(), "");
      }
    }
    Term whole(width, height);
    whole << stream;
    EXPECT_TRUE(SnapshotToJson(whole.buffer().CreateSnapshot()) ==
                SnapshotToJson(t.buffer().CreateSnapshot()))
        << "round " << round << "\n" << testing_util::ScreenText(whole.buffer())
        << "--- in pieces:\n" << testing_util::ScreenText(t.buffer());
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Printed text takes a batched path when it arrives in runs and a
// character-at-a-time path when it arrives byte by byte; both must leave
// the same screen and history, whatever mix of widths, marks, variation
// selectors, zero-width characters, wraps and modes the text holds.
TEST(AnsiParserTest, BatchedTextMatchesCharacterByCharacter) {
  static const char* kTokens[] = {
      "a", " ", "word ", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\xA6\x80", "\xCC\x81",
      "\xEF\xB8\x8F", "\xE2\x9D\xA4", "\xE2\x80\x8B", "\xE2\x81\xA0",
      "x\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81\xCC\x81",  // past 14 bytes
      "\r\n", "\r", "\x1b[5G", "\x1b[1;1H", "\x1b[4h", "\x1b[4l", "\x1b[?7l", "\x1b[?7h",
      "\x1b[31m", "\x1b[0m", "\x1b]8;;https://a.example\x07", "\x1b]8;;\x07", "\x1b[2K"};
  uint64_t seed = 99;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 200; ++round) {
    std::string stream;
    while (stream.size() < 600) stream += kTokens[next() % std::size(kTokens)];
    const int width = 1 + static_cast<int>(next() % 12);
    Term whole(width, 4);
    whole << stream;
    Term bytes(width, 4);
    for (char c : stream) bytes << std::string_view(&c, 1);
    ASSERT_EQ(whole.buffer().CheckInvariants(), "") << round;
    ASSERT_EQ(SnapshotToJson(whole.buffer().CreateSnapshot()),
              SnapshotToJson(bytes.buffer().CreateSnapshot()))
        << "round " << round << " width " << width << "\n"
        << testing_util::ScreenText(whole.buffer()) << "--- byte by byte:\n"
        << testing_util::ScreenText(bytes.buffer());
    ASSERT_EQ(whole.buffer().ScrollbackCount(), bytes.buffer().ScrollbackCount());
    // The history too: the batched path keeps a row's runs as it writes it.
    for (int row = 0; row < whole.buffer().ScrollbackCount(); ++row) {
      for (int column = 0; column < width; ++column) {
        ASSERT_TRUE(whole.buffer().GetScrollbackCell(row, column) ==
                    bytes.buffer().GetScrollbackCell(row, column))
            << "round " << round << " history row " << row << " column " << column;
      }
    }
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// An SGR met again acts on the rendition of its time, whatever it did the
// last time it came: a stream of SGRs read in chunks (where the parser may
// reuse what it worked out before) and byte by byte (where it cannot) must
// leave the same screen.
TEST(AnsiParserTest, RepeatedSgrsActOnTheirRendition) {
  static const char* kSgrs[] = {"", "0", "1", "2", "22", "31", "1;31", "32", "39", "44", "49",
                                "7", "27", "38;5;1", "38;5;196", "48;5;17", "38;2;1;2;3",
                                "4", "24", "1;4;33;45", "0;1", ";1", "1;", "9;53", "58;5;2",
                                "59", "38:5:3", "4:3", "01", "00031",
                                // Texts that differ in their last byte only,
                                // at the lengths where the key's words end.
                                "38;5;19", "38;5;197", "1;38;5;19", "1;38;5;18",
                                "38;2;100;200;31", "38;2;100;200;32", "48;2;100;200;250",
                                "48;2;100;200;251", "48;2;100;200;2501"};
  uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 20; ++round) {
    std::string stream;
    for (int k = 0; k < 150; ++k) {
      stream += "\x1b[";
      stream += kSgrs[next() % std::size(kSgrs)];
      stream += "m";
      stream += static_cast<char>('a' + k % 26);
    }
    Term whole(30, 6);
    whole << stream;
    Term bytes(30, 6);
    for (char c : stream) bytes << std::string_view(&c, 1);
    ASSERT_EQ(SnapshotToJson(whole.buffer().CreateSnapshot()),
              SnapshotToJson(bytes.buffer().CreateSnapshot()))
        << "round " << round;
    EXPECT_EQ(whole.parser().CurrentStyle(), bytes.parser().CurrentStyle()) << round;
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Runs of line ends, long and short, read whole or byte by byte, inside a
// region or not: the same screen and the same scrollback.
TEST(AnsiParserTest, LineEndRunsMatchByteByByte) {
  uint64_t seed = 13;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  static const char* kOthers[] = {"\r", "\v", "\f", "x", "\r\n", "\x1b[2;4r", "\x1b[r"};
  for (int round = 0; round < 40; ++round) {
    std::string stream;
    while (stream.size() < 3000) {
      stream += std::to_string(next() % 1000);
      stream.append(next() % 70, '\n');
      stream += kOthers[next() % std::size(kOthers)];
    }
    Term whole(5, 6);
    whole << stream;
    Term bytes(5, 6);
    for (char c : stream) bytes << std::string_view(&c, 1);
    ASSERT_EQ(SnapshotToJson(whole.buffer().CreateSnapshot()),
              SnapshotToJson(bytes.buffer().CreateSnapshot()))
        << "round " << round;
    ASSERT_EQ(whole.buffer().ScrollbackCount(), bytes.buffer().ScrollbackCount()) << round;
    for (int r = 0; r < whole.buffer().ScrollbackCount(); ++r) {
      ASSERT_EQ(whole.buffer().GetScrollbackCell(r, 0).Text(),
                bytes.buffer().GetScrollbackCell(r, 0).Text())
          << round << " row " << r;
    }
  }
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// ASCII written over what a row holds takes a short way while no copy holds
// the row, and the general one, which compares what it overwrites, while a
// copy does; so do rows cleared by scrolls, inserted and deleted lines and
// the alternate screen. Both must leave the same screen and the same
// history, over wide characters, marks, blanks and text alike.
TEST(AnsiParserTest, TextOverARowMatchesTheWayThroughACopy) {
  static const char* kTokens[] = {
      "ab", "word ", "  ", "x", "0123456789", "\xE4\xB8\xAD", "e\xCC\x81", "\xC3\xA9",
      "\x1b[1;1H", "\x1b[2;3H", "\x1b[4G", "\x1b[1G", "\x1b[9G", "\r", "\r\n", "\x1b[K",
      "\x1b[31m", "\x1b[0m", "\x1b[44m", "\x1b[38;2;1;2;3m", "\x1b[?1049h", "\x1b[?1049l",
      "\x1b]8;;https://a.example\x07", "\x1b]8;;\x07", "\x1b[4h", "\x1b[4l", "\x1b[L",
      "\x1b[2M", "\x1b[S", "\x1b[T", "\x1b[2;3r", "\x1b[r", "\x1b[2J", "\x1b[2K", "\n"};
  uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  auto history = [](ScreenBuffer& b) {
    std::string out;
    for (int r = 0; r < b.ScrollbackCount(); ++r) {
      for (const ScreenCell& cell : b.GetScrollbackRow(r)) {
        out += std::string(cell.Text()) + (cell.Style()->Foreground().value_or("-"));
      }
      out += "|";
    }
    return out;
  };
  for (int round = 0; round < 150; ++round) {
    std::vector<const char*> tokens;
    for (int k = 0; k < 120; ++k) tokens.push_back(kTokens[next() % std::size(kTokens)]);
    const int width = 4 + static_cast<int>(next() % 10);
    Term own(width, 3);
    Term shared(width, 3);
    for (const char* token : tokens) {
      own << token;
      // A copy holding every row while the token is written.
      const std::unique_ptr<ScreenBuffer> copy = shared.buffer().Clone();
      shared << token;
    }
    ASSERT_EQ(own.buffer().CheckInvariants(), "") << round;
    ASSERT_EQ(SnapshotToJson(own.buffer().CreateSnapshot()),
              SnapshotToJson(shared.buffer().CreateSnapshot()))
        << "round " << round << " width " << width << "\n"
        << testing_util::ScreenText(own.buffer()) << "--- through a copy:\n"
        << testing_util::ScreenText(shared.buffer());
    ASSERT_EQ(history(own.buffer()), history(shared.buffer())) << round;
  }
}

}  // namespace
}  // namespace scrivette
