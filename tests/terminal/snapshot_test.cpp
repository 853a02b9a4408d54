/*
 * Checks the path a screen takes out of the program and back: text fed to a Term fills a buffer,
 * CreateSnapshot copies its state, SnapshotToJson writes it, SnapshotFromJsonText reads it and
 * ScreenBuffer::FromSnapshot builds a buffer again. Refusal happens at two stages: the JSON reader
 * rejects text that does not parse or has members of the wrong type, and FromSnapshot rejects
 * values that do not fit together, such as a wrong cell count.
 */
#include "terminal/screen_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "terminal/screen_buffer.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

using testing_util::LabelTheme;
using testing_util::Term;

TEST(SnapshotTest, WideCharacterTakesTwoCells) {
  Term t(2, 1);
  t << "\xE4\xB8\xAD";
  const ScreenBufferSnapshot s = t.buffer().CreateSnapshot();
  ASSERT_EQ(s.cells.size(), 2u);
  EXPECT_TRUE(s.cells[0].is_wide);
  // The second half holds a blank, not an empty string: FromSnapshot refuses empty text, so an
  // empty continuation cell could not be read back.
  EXPECT_EQ(s.cells[1].text, " ");
  EXPECT_TRUE(s.cells[1].is_wide_continuation);
}

TEST(SnapshotTest, RoundTripKeepsCellsCursorAndModes) {
  Term t(8, 3);
  // The first row sets several attributes at once and each colour form: direct RGB for the
  // foreground, palette indexes for the background and the underline. The second row holds a link
  // of four cells and a wide character, which leaves the cursor at row 1, column 6, away from its
  // defaults.
  t << "\x1b[1;3;4;9;53;38;2;1;2;3;48;5;200;58;5;1m" << "styled"
    << "\x1b[0m\r\n" << "\x1b]8;;https://example.com\x07" << "link"
    << "\x1b]8;;\x07" << "\xE4\xB8\xAD" << "\x1b[?25l";
  const ScreenBufferSnapshot s = t.buffer().CreateSnapshot();
  const std::string json = SnapshotToJson(s);
  const ScreenBufferSnapshot read = SnapshotFromJsonText(json);
  EXPECT_EQ(read, s);
  auto rebuilt = ScreenBuffer::FromSnapshot(read, LabelTheme());
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 8; ++c) {
      EXPECT_TRUE(rebuilt->GetCell(r, c).Equals(t.Cell(r, c))) << r << "," << c;
    }
  }
  EXPECT_EQ(rebuilt->CursorRow(), t.buffer().CursorRow());
  EXPECT_EQ(rebuilt->CursorColumn(), t.buffer().CursorColumn());
  EXPECT_FALSE(rebuilt->CursorVisible());
  EXPECT_EQ(rebuilt->CheckInvariants(), "");
}

TEST(SnapshotTest, JsonMembersInOrderWithNulls) {
  ScreenBufferSnapshot s;
  s.width = 1;
  s.height = 1;
  s.cells.push_back(ScreenCellSnapshot{});
  // The comparison is exact, so member order and the lack of spaces are part of the format. A
  // default cell has empty strings for its two main colours but null for underline colour and
  // hyperlink.
  EXPECT_EQ(SnapshotToJson(s),
            R"({"schemaVersion":1,"width":1,"height":1,"cursorRow":0,)"
            R"("cursorColumn":0,"cursorVisible":false,"isAlternateScreen":false,)"
            R"("cells":[{"text":" ","foreground":"","background":"",)"
            R"("underlineColor":null,"hyperlink":null,"bold":false,)"
            R"("italic":false,"underline":false,"reversed":false,"faint":false,)"
            R"("hidden":false,"strikethrough":false,"overline":false,)"
            R"("blink":false,"isWide":false,"isWideContinuation":false}]})");
}

TEST(SnapshotTest, InvalidSnapshotsAreRefused) {
  auto valid = [] {
    ScreenBufferSnapshot s;
    s.width = 3;
    s.height = 2;
    // 3 by 2 needs 6 cells. Cases that change a dimension also resize the cells to match (501 * 2
    // = 1002, 3 * 501 = 1503), so the count cannot be the cause of the refusal.
    s.cells.resize(6);
    return s;
  };
  struct Case {
    const char* what;
    void (*change)(ScreenBufferSnapshot&);
  } cases[] = {
      {"schema 2", [](ScreenBufferSnapshot& s) { s.schema_version = 2; }},
      {"width 0", [](ScreenBufferSnapshot& s) { s.width = 0; s.cells.clear(); }},
      {"width 501", [](ScreenBufferSnapshot& s) { s.width = 501; s.cells.resize(1002); }},
      {"height 501", [](ScreenBufferSnapshot& s) { s.height = 501; s.cells.resize(1503); }},
      {"cursor row = height", [](ScreenBufferSnapshot& s) { s.cursor_row = 2; }},
      {"cursor column < 0", [](ScreenBufferSnapshot& s) { s.cursor_column = -1; }},
      {"one cell too few", [](ScreenBufferSnapshot& s) { s.cells.pop_back(); }},
      {"one cell too many", [](ScreenBufferSnapshot& s) { s.cells.emplace_back(); }},
      {"empty text", [](ScreenBufferSnapshot& s) { s.cells[4].text.clear(); }},
  };
  for (const Case& c : cases) {
    ScreenBufferSnapshot s = valid();
    c.change(s);
    try {
      ScreenBuffer::FromSnapshot(s, LabelTheme());
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()),
                "The terminal screen snapshot is invalid. (Parameter 'snapshot')")
          << c.what;
    }
  }
  // The unchanged base must pass, which shows that each refusal above comes from its one change.
  EXPECT_NO_THROW(ScreenBuffer::FromSnapshot(valid(), LabelTheme()));
}

TEST(SnapshotTest, DamagedJsonIsRefused) {
  const char* cases[] = {
      R"({"width":"3"})",
      R"({"width":1,"height":1,"cells":[null]})",
      R"({"width":1,"height":1,"cells":[{"text":null}]})",
      R"({"width":1,"height":1,"cells":{}})",
      R"({"width":1,"height":1,"cells":[{"bold":1}]})",
      R"([])",
  };
  for (const char* json : cases) {
    EXPECT_THROW(SnapshotFromJsonText(std::string_view(json)), ArgumentError) << json;
  }
  // Text that is not complete JSON gives a JsonError, while the well-formed but wrongly typed
  // cases above give an ArgumentError.
  EXPECT_THROW(SnapshotFromJsonText(std::string_view("{")), JsonError);
  // Unknown members are ignored, absent ones keep their defaults.
  const ScreenBufferSnapshot s = SnapshotFromJsonText(std::string_view(
      R"({"width":1,"height":1,"extra":[1],"cells":[{"text":"x","foreground":null}]})"));
  EXPECT_EQ(s.cells[0].text, "x");
  // An explicit null and an absent member differ: null reads as nullopt, absence leaves the
  // default empty string. FromSnapshot accepts both.
  EXPECT_EQ(s.cells[0].foreground, std::nullopt);
  EXPECT_EQ(s.cells[0].background, "");
  EXPECT_NO_THROW(ScreenBuffer::FromSnapshot(s, LabelTheme()));
}

TEST(SnapshotTest, AlternateScreenSnapshotRebuildsOntoAlternateScreen) {
  Term t(5, 2);
  t << "main\x1b[?1049h\x1b[H" << "alt";
  auto rebuilt = ScreenBuffer::FromSnapshot(t.buffer().CreateSnapshot(), LabelTheme());
  EXPECT_TRUE(rebuilt->IsAlternateScreen());
  EXPECT_EQ(testing_util::RowText(*rebuilt, 0), "alt");
  AnsiParser parser(*rebuilt, LabelTheme());
  parser.Process("\x1b[?1049l");
  // A snapshot carries one grid of cells, so "main" is not in it and leaving the alternate screen
  // shows a blank row.
  EXPECT_EQ(testing_util::RowText(*rebuilt, 0), "");
}

TEST(SnapshotTest, LargeScreensAreWrittenButNotReadBack) {
  ScreenBuffer big(501, 1, LabelTheme());
  const ScreenBufferSnapshot s = big.CreateSnapshot();
  EXPECT_EQ(s.cells.size(), 501u);
  // CreateSnapshot sets no limit on this width; the same 501 columns are refused only when a
  // buffer is built from them.
  EXPECT_THROW(ScreenBuffer::FromSnapshot(s, LabelTheme()), ArgumentError);
}

}  // namespace
}  // namespace scrivette
