// Byte streams that real programs print, with the screen that real
// terminals agree on. Each expected screen is checked here against our
// emulator and, when tmux is installed, against tmux itself (a private
// server, a pane of the same size, `capture-pane -p -e`), so the table
// cannot drift from what a terminal shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using testing_util::Term;

// One cell whose colours or attributes the case is about. Colours are "d"
// for the default, "p0".."p15" for the palette, or "#RRGGBB"; attributes
// are letters: b bold, f faint, i italic, u underline, r reversed.
struct CellCheck {
  int row, column;
  const char* foreground;
  const char* background;
  const char* attributes;
};

struct Case {
  const char* name;
  int width, height;
  std::string stream;
  std::vector<std::string> rows;  // text, trailing blanks removed
  int cursor_row, cursor_column;
  std::vector<CellCheck> cells;
  // Set when tmux cannot confirm the screen: why, and who does.
  const char* not_tmux = nullptr;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      // A caret-notation OSC without its end is text, and nothing after it
      // is held back.
      {"caret osc without end", 20, 3, "pattern: ^[]a-z]\r\nline two\r\n",
       {"pattern: ^[]a-z]", "line two", ""}, 2, 0, {}},
      // ESC (other than ESC \), CAN and SUB end a control string or an
      // unfinished sequence; ESC starts the next one.
      {"osc ended by esc", 20, 3, "A\x1b]0;title\x1b[31mRED\r\nnext\r\n",
       {"ARED", "next", ""}, 2, 0, {{0, 1, "p1", "d", ""}, {0, 0, "d", "d", ""}}},
      {"csi ended by esc", 20, 2, "A\x1b[3\x1b[31mX", {"AX", ""}, 0, 2,
       {{0, 1, "p1", "d", ""}}},
      {"csi cancelled by can", 20, 2, "A\x1b[31\x18" "B\x1b[32mC", {"ABC", ""}, 0, 3,
       {{0, 1, "d", "d", ""}, {0, 2, "p2", "d", ""}}},
      {"strings ended by esc, can and sub", 20, 2,
       "A\x1b_Gx=1\x1b[32mB\x1b^pm\x18" "C\x1bXsos\x1a" "D\x1b]2;t\x1a" "E", {"ABCDE", ""}, 0, 5,
       {{0, 1, "p2", "d", ""}, {0, 4, "p2", "d", ""}}},
      {"dcs ended by esc", 20, 2, "A\x1bPq#0;1\x1b[31mRED", {"ARED", ""}, 0, 4,
       {{0, 1, "p1", "d", ""}},
       "tmux keeps a DCS open past an ESC for its own passthrough; libvterm "
       "0.1.4 shows this screen"},
      {"esc sequences interrupted by esc", 20, 2, "A\x1b\x1b[31mB\x1b(\x1b[32mC\x1b \x1b[33mD",
       {"ABCD", ""}, 0, 4, {{0, 1, "p1", "d", ""}, {0, 2, "p2", "d", ""}, {0, 3, "p3", "d", ""}}},
      // Colon sub-parameters: one parameter with its sub-parameters.
      {"sgr colon groups", 10, 2,
       "\x1b[31;4:0mA\x1b[0m\x1b[4:3mB\x1b[0m\x1b[38:2:0:1:2:3mC\x1b[38:2:1:2:3mD\x1b[0m"
       "\x1b[4mE\x1b[4:0mF\x1b[38:2::1:2:3mG\x1b[0;48:5:2mH",
       {"ABCDEFGH", ""}, 0, 8,
       {{0, 0, "p1", "d", ""}, {0, 1, "d", "d", "u"}, {0, 2, "#010203", "d", ""},
        {0, 3, "#010203", "d", ""}, {0, 4, "d", "d", "u"}, {0, 5, "d", "d", ""},
        {0, 6, "#010203", "d", ""}, {0, 7, "d", "p2", ""}}},
      // BS and TAB with a wrap pending.
      {"spinner at the end of a line", 10, 3, "Loading..|\b/\b-\b\\\b|",
       {"Loading..|", "", ""}, 0, 9, {}},
      {"tab on the last column", 20, 2, "abc\x1b[20G\tX", {"abc                X", ""}, 0, 19, {}},
      {"tab with a wrap pending", 10, 3, "Loading..|\tX", {"Loading..|", "X", ""}, 1, 1, {}},
      // TAB moves the cursor and writes nothing.
      {"tab keeps what it passes", 20, 2, "ABCDEFGHIJKLMNOPQRST\r\tX",
       {"ABCDEFGHXJKLMNOPQRST", ""}, 0, 9, {}},
      {"tab paints no background", 20, 2, "\x1b[42m+\tfoo", {"+       foo", ""}, 0, 11,
       {{0, 0, "d", "p2", ""}, {0, 1, "d", "d", ""}, {0, 7, "d", "d", ""}, {0, 8, "d", "p2", ""}}},
      // Autowrap off.
      {"autowrap off", 10, 3, "top\r\n\x1b[?7l0123456789ABCDE\x1b[?7h\r\nnext",
       {"top", "012345678E", "next"}, 2, 4, {}},
      {"autowrap off drops a wide character that does not fit", 5, 2,
       "\x1b[?7labcd\xE4\xB8\xADx", {"abcdx", ""}, 0, 4, {}},
      {"autowrap off leaves no wrap pending", 5, 2, "\x1b[?7labcde\bX", {"abcXe", ""}, 0, 4, {}},
      {"autowrap off and a mark after the last column", 5, 2, "\x1b[?7labcde\xCC\x81",
       {"abcd\xCC\x81" "e", ""}, 0, 4, {}},
      // ED 3 erases the scrollback, not the screen.
      {"ed 3 keeps the screen", 5, 3, "1\r\n2\r\n3\r\n4\r\n5\x1b[2;1H\x1b[3J", {"3", "4", "5"}, 1, 0,
       {}},
      // Origin mode and relative moves inside the region.
      {"origin mode stays in the region", 6, 8, "\x1b[3;5r\x1b[?6hA\x1b[2;2HB\x1b[10;1HC",
       {"", "", "A", " B", "C", "", "", ""}, 4, 1, {}},
      {"vertical moves stop at the margins", 6, 8,
       "\x1b[3;5r\x1b[4;1H\x1b[9AX\x1b[9BY\x1b[7;3H\x1b[9AZ\x1b[2;4H\x1b[9BW\x1b[1;5H\x1b[9AV"
       "\x1b[8;6H\x1b[9BU",
       {"    V", "", "X Z", "", " Y W", "", "", "     U"}, 7, 5, {}},
      // Two-byte intermediates, the alternate screens, widths.
      {"esc intermediates take their final", 10, 2, "a\x1b F\x1b#5b\x1b%Gc\x1b(Bd\x1b)0e",
       {"abcde", ""}, 0, 5, {}},
      {"1049 saves the cursor and keeps it", 10, 3, "ab\r\ncd\x1b[?1049hX\x1b[?1049lY",
       {"ab", "cdY", ""}, 1, 3, {}},
      {"47 keeps the cursor", 10, 3, "ab\r\ncd\x1b[?47hX\x1b[?47lY", {"ab", "cd Y", ""}, 1, 4, {}},
      {"1047 keeps the cursor", 10, 3, "ab\r\ncd\x1b[?1047hX\x1b[?1047lY", {"ab", "cd Y", ""}, 1, 4,
       {}},
      {"zero-width characters", 20, 2,
       "a\xE2\x80\x8B" "b\xE2\x80\x8F" "c\xE2\x81\xA0" "d\xE2\x81\xA4" "e\xEF\xBB\xBF" "f|",
       {"abcdef|", ""}, 0, 7, {}},
      {"wide characters and emoji", 20, 2,
       "\xE2\xAD\x90|\xE2\x9A\xA1|\xE2\x8C\x9A|\xF0\x9F\xAB\xA0|\xE4\xB8\xAD|",
       {"\xE2\xAD\x90|\xE2\x9A\xA1|\xE2\x8C\x9A|\xF0\x9F\xAB\xA0|\xE4\xB8\xAD|", ""}, 0, 15, {}},
      // VT and FF, CHT and CBT.
      {"vt and ff move down", 10, 4, "a\vb\fc", {"a", " b", "  c", ""}, 2, 3, {}},
      {"cbt", 30, 1, "abcdefghijklmnopqrst\x1b[Z|\x1b[2Z-", {"abcdefgh-jklmnop|rst"}, 0, 9, {}},
      {"cht and cbt", 30, 2, "a\x1b[2I" "b\x1b[Z" "c\x1b[3Z" "d", {"d               c", ""}, 0, 1,
       {}, "tmux 3.3 has no CHT; libvterm 0.1.4 shows this screen"},
  };
  return cases;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts(1);
  for (char ch : s) {
    if (ch == sep) {
      parts.emplace_back();
    } else {
      parts.back() += ch;
    }
  }
  return parts;
}

std::string OurLabel(const ColorString& c, const char* default_label) {
  if (!c) return "none";
  if (*c == default_label) return "d";
  return *c;
}

std::string OurAttributes(const ScreenCell& cell) {
  std::string out;
  const CellStyle& s = *cell.Style();
  if (s.Has(TextStyleAttributes::kBold)) out += 'b';
  if (s.Has(TextStyleAttributes::kFaint)) out += 'f';
  if (s.Has(TextStyleAttributes::kItalic)) out += 'i';
  if (s.Has(TextStyleAttributes::kUnderline)) out += 'u';
  if (s.Has(TextStyleAttributes::kReversed)) out += 'r';
  return out;
}

TEST(RealTerminalsTest, OurScreenIsTheOneTheyAgreeOn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Whole, and a byte at a time: where the chunks end changes nothing.
    for (bool bytewise : {false, true}) {
      Term t(c.width, c.height);
      if (bytewise) {
        for (char ch : c.stream) t << std::string_view(&ch, 1);
      } else {
        t << c.stream;
      }
      std::vector<std::string> rows;
      for (int r = 0; r < c.height; ++r) rows.push_back(t.Row(r));
      EXPECT_EQ(rows, c.rows) << (bytewise ? "byte by byte" : "whole");
      EXPECT_EQ(t.buffer().CursorRow(), c.cursor_row);
      EXPECT_EQ(t.buffer().CursorColumn(), c.cursor_column);
      for (const CellCheck& k : c.cells) {
        const ScreenCell& cell = t.Cell(k.row, k.column);
        EXPECT_EQ(OurLabel(cell.Style()->Foreground(), "fg"), k.foreground)
            << k.row << "," << k.column;
        EXPECT_EQ(OurLabel(cell.Style()->Background(), "bg"), k.background)
            << k.row << "," << k.column;
        EXPECT_EQ(OurAttributes(cell), k.attributes) << k.row << "," << k.column;
      }
      EXPECT_EQ(t.buffer().CheckInvariants(), "");
    }
  }
}

// --- The same table through tmux -------------------------------------------------

struct TmuxCell {
  std::string text;
  std::string foreground = "d";
  std::string background = "d";
  std::string attributes;
};

std::string Hex(int r, int g, int b) {
  char s[8];
  std::snprintf(s, sizeof s, "#%02X%02X%02X", r & 0xFF, g & 0xFF, b & 0xFF);
  return s;
}

std::string Color256(int n) {
  if (n < 16) return "p" + std::to_string(n);
  if (n < 232) {
    const int m = n - 16;
    auto level = [](int v) { return v == 0 ? 0 : 55 + 40 * v; };
    return Hex(level(m / 36), level((m % 36) / 6), level(m % 6));
  }
  const int g = 8 + 10 * (n - 232);
  return Hex(g, g, g);
}

// The rendition tmux writes in front of a run of text.
struct TmuxStyle {
  std::string foreground = "d", background = "d";
  bool bold = false, faint = false, italic = false, underline = false, reversed = false;

  void Apply(const std::string& params) {
    // Each parameter may carry colon sub-parameters ("4:3").
    std::vector<std::vector<int>> groups;
    for (const std::string& piece : Split(params.empty() ? "0" : params, ';')) {
      std::vector<int> group;
      for (const std::string& sub : Split(piece, ':')) {
        group.push_back(sub.empty() ? 0 : std::atoi(sub.c_str()));
      }
      groups.push_back(group);
    }
    for (size_t i = 0; i < groups.size(); ++i) {
      const std::vector<int>& g = groups[i];
      const int code = g[0];
      auto extended = [&](std::string& target) {
        if (i + 2 < groups.size() && groups[i + 1][0] == 5) {
          target = Color256(groups[i + 2][0]);
          i += 2;
        } else if (i + 4 < groups.size() && groups[i + 1][0] == 2) {
          target = Hex(groups[i + 2][0], groups[i + 3][0], groups[i + 4][0]);
          i += 4;
        }
      };
      std::string ignored;
      if (code == 0) {
        *this = TmuxStyle();
      } else if (code == 1) {
        bold = true;
      } else if (code == 2) {
        faint = true;
      } else if (code == 3) {
        italic = true;
      } else if (code == 4) {
        underline = g.size() < 2 || g[1] != 0;
      } else if (code == 7) {
        reversed = true;
      } else if (code == 22) {
        bold = faint = false;
      } else if (code == 23) {
        italic = false;
      } else if (code == 24) {
        underline = false;
      } else if (code == 27) {
        reversed = false;
      } else if (code >= 30 && code <= 37) {
        foreground = "p" + std::to_string(code - 30);
      } else if (code == 38) {
        extended(foreground);
      } else if (code == 39) {
        foreground = "d";
      } else if (code >= 40 && code <= 47) {
        background = "p" + std::to_string(code - 40);
      } else if (code == 48) {
        extended(background);
      } else if (code == 49) {
        background = "d";
      } else if (code == 58) {
        extended(ignored);
      } else if (code >= 90 && code <= 97) {
        foreground = "p" + std::to_string(code - 82);
      } else if (code >= 100 && code <= 107) {
        background = "p" + std::to_string(code - 92);
      }
    }
  }
  std::string Attributes() const {
    std::string out;
    if (bold) out += 'b';
    if (faint) out += 'f';
    if (italic) out += 'i';
    if (underline) out += 'u';
    if (reversed) out += 'r';
    return out;
  }
};

bool IsZeroWidth(char32_t cp) {
  return (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// One captured line as cells. tmux keeps zero-width characters in the cell
// before them; they are dropped here, as our screen drops them. A wide
// character takes two columns (its width is what the wide case checks
// through the cursor).
std::vector<TmuxCell> ParseCapturedLine(const std::string& line) {
  std::vector<TmuxCell> cells;
  TmuxStyle style;
  size_t pos = 0;
  while (pos < line.size()) {
    if (line[pos] == '\x1b' && pos + 1 < line.size() && line[pos + 1] == '[') {
      const size_t end = line.find('m', pos);
      if (end == std::string::npos) break;
      style.Apply(line.substr(pos + 2, end - pos - 2));
      pos = end + 1;
      continue;
    }
    const size_t start = pos;
    char32_t cp = 0;
    if (!text::NextCodePoint(line, pos, cp)) break;
    if (IsZeroWidth(cp)) continue;
    TmuxCell cell;
    cell.text = line.substr(start, pos - start);
    cell.foreground = style.foreground;
    cell.background = style.background;
    cell.attributes = style.Attributes();
    cells.push_back(cell);
    if (ScreenBuffer::IsEastAsianWide(cp)) {
      cells.push_back(TmuxCell{"", cell.foreground, cell.background, cell.attributes});
    }
  }
  return cells;
}

std::string RunShell(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

bool TmuxInstalled() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(RealTerminalsTest, TmuxShowsTheSameScreens) {
  if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed: the expected screens are not rechecked";
  const std::string socket = "scrivette-test-" + std::to_string(getpid());
  const fs::path dir = fs::temp_directory_path() / socket;
  fs::create_directories(dir);
  const std::string tmux = "LC_ALL=C.UTF-8 tmux -u -L " + socket + " -f /dev/null ";
  // The pane title, set by the last bytes of each stream, says that tmux has
  // read everything before it (an ST first ends a string left open).
  const std::string done = "scrivette-done";
  std::ofstream(dir / "done", std::ios::binary) << "\x1b\\\x1b]2;" << done << "\x07";

  // One tmux command line for all cases: starting them, then reading them.
  const auto& cases = Cases();
  std::string start;
  for (size_t i = 0; i < cases.size(); ++i) {
    const fs::path stream = dir / ("case" + std::to_string(i));
    std::ofstream(stream, std::ios::binary) << cases[i].stream;
    // Raw mode: the bytes reach tmux as they are (no CR added to LF).
    start += (i == 0 ? "" : " \\; ") + std::string("new-session -d -s c") +
             std::to_string(i) + " -x " + std::to_string(cases[i].width) + " -y " +
             std::to_string(cases[i].height) + " 'stty raw -echo; cat " + stream.string() +
             " " + (dir / "done").string() + "; sleep 60'";
  }
  RunShell(tmux + start + " 2>&1");
  bool ready = false;
  for (int attempt = 0; attempt < 250 && !ready; ++attempt) {
    const std::string titles = RunShell(tmux + "list-panes -a -F '#{pane_title}'");
    size_t count = 0;
    for (const std::string& title : Split(titles, '\n')) count += title == done ? 1 : 0;
    ready = count == cases.size();
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ready) << "tmux did not read every stream";
  std::string read;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string target = " -t c" + std::to_string(i);
    read += (i == 0 ? "" : " \\; ") + std::string("display -p 'case ") + std::to_string(i) +
            "'" + " \\; display -p" + target + " '#{cursor_y} #{cursor_x}'" +
            " \\; capture-pane -p -e" + target;
  }
  const std::vector<std::string> output = Split(RunShell(tmux + read), '\n');
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto at = std::find(output.begin(), output.end(), "case " + std::to_string(i));
    ASSERT_TRUE(at + 2 + c.height <= output.end()) << "short capture";
    std::vector<std::string> rows;
    std::vector<std::vector<TmuxCell>> grid;
    for (int r = 0; r < c.height; ++r) {
      grid.push_back(ParseCapturedLine(*(at + 2 + r)));
      std::string row;
      for (const TmuxCell& cell : grid.back()) row += cell.text;
      while (!row.empty() && row.back() == ' ') row.pop_back();
      rows.push_back(row);
    }
    int cursor_row = -1, cursor_column = -1;
    std::sscanf((at + 1)->c_str(), "%d %d", &cursor_row, &cursor_column);
    // tmux keeps a pending wrap as the column past the last one.
    cursor_column = std::min(cursor_column, c.width - 1);
    if (c.not_tmux != nullptr) {
      // Recorded as a difference: it must still be one.
      EXPECT_TRUE(rows != c.rows || cursor_row != c.cursor_row ||
                  cursor_column != c.cursor_column)
          << "tmux now shows this screen; drop the note: " << c.not_tmux;
      continue;
    }
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(cursor_row, c.cursor_row);
    EXPECT_EQ(cursor_column, c.cursor_column);
    for (const CellCheck& k : c.cells) {
      ASSERT_LT(static_cast<size_t>(k.column), grid[k.row].size()) << k.row << "," << k.column;
      const TmuxCell& cell = grid[k.row][k.column];
      EXPECT_EQ(cell.foreground, k.foreground) << k.row << "," << k.column;
      EXPECT_EQ(cell.background, k.background) << k.row << "," << k.column;
      EXPECT_EQ(cell.attributes, k.attributes) << k.row << "," << k.column;
    }
  }
  RunShell(tmux + "kill-server 2>&1");
  fs::remove_all(dir);
}

// A capture of output that once held back everything after an unfinished
// sequence: every line after it is shown, and the capture says so.
TEST(RealTerminalsTest, CaptureShowsEveryLineAfterAnUnfinishedSequence) {
  const fs::path dir = fs::temp_directory_path() / ("scrivette-capture-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string binary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
  struct Capture {
    const char* command;
    const char* text;
  } captures[] = {
      {"echo 'pattern: ^[]a-z]'; echo 'line two'", "pattern: ^[]a-z]\nline two"},
      {"printf 'A\\033]0;title\\033[31mRED\\r\\nnext\\r\\n'", "ARED\nnext"},
  };
  for (const Capture& c : captures) {
    SCOPED_TRACE(c.command);
    const std::string svg = (dir / "out.svg").string();
    // The command goes through sh -c: single quotes inside are closed and
    // reopened around an escaped one.
    std::string quoted;
    for (const char* p = c.command; *p != '\0'; ++p) {
      quoted += *p == '\'' ? std::string("'\\''") : std::string(1, *p);
    }
    const std::string out = RunShell("cd " + dir.string() + " && " + binary +
                                      " capture --json -o " + svg + " -- '" + quoted +
                                      "' 2>/dev/null");
    ASSERT_FALSE(out.empty());
    const nlohmann::json doc = nlohmann::json::parse(out);
    EXPECT_EQ(doc["status"], "completed");
    EXPECT_EQ(doc["screen"]["text"], c.text);
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace scrivette
