// Real recordings from another terminal's reference tests, replayed through
// the vtdump tool and compared with that terminal's final screen row by row
// and cell by cell (text, width, colours, attributes). Where our rules differ
// on purpose, kKnownDifferences names the rows that differ and why; those
// rows must differ (so the table stays true) and every other row must match.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "terminal/ansi_parser.h"
#include "terminal/screen_buffer.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each directory below this path is one case, and its name serves three times: as the path to the
// files, as the key into KnownDifferences() and as the test's name.
const fs::path kCases = fs::path(SCRIVETTE_TEST_DATA) / "alacritty-ref";
// vtdump runs as a separate process, so it must be built before these tests run. If the binary is
// missing, the shell's error goes to stderr and RunCommand returns an empty string.
const fs::path kVtdump = fs::path(SCRIVETTE_BUILD_DIR) / "tests/tools/vtdump";

struct KnownDifference {
  // Zero-based, used directly as indexes into "lines" and "cells".
  std::set<int> rows;  // rows expected to differ
  // When true, a difference of either kind satisfies the entry; when false, a text difference is
  // reported and a style difference is still required.
  bool text;           // false: only colours and attributes may differ
  const char* reason;
};

// Union of two row sets. The left one is taken by value, so the caller's set stays as it was.
// Rows(0, 27) + {29} leaves row 28 out, and that row must therefore match.
std::set<int> operator+(std::set<int> a, const std::set<int>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// Both ends are included: Rows(8, 15) holds eight rows. If first is greater than last the set is
// empty.
std::set<int> Rows(int first, int last) {
  std::set<int> rows;
  for (int r = first; r <= last; ++r) rows.insert(r);
  return rows;
}

constexpr const char* kEraseStyle =
    "erased and inserted blank cells take the whole current rendition "
    "(foreground and attributes too), not only its background";
constexpr const char* kNoDecaln =
    "DECALN (ESC # 8) is not supported: the sequence is read and ignored";
constexpr const char* kNoDeccolm =
    "DECCOLM (?3) is not supported: the screen keeps its size and contents";
constexpr const char* kScrolledInDefault =
    "rows scrolled in by IL/DL/scrolling are blank in the default style "
    "(no background colour erase), and erased cells take the whole current "
    "rendition";
constexpr const char* kCharsetsAndAltScreen =
    "DEC special graphics maps only its listed characters (s, d, e, ... stay "
    "as they are), and mode 1049 saves and restores the cursor position "
    "only, not the character sets";
constexpr const char* kCharsetsAndSavedWrap =
    "DEC special graphics maps only its listed characters (s, d, e, ... stay "
    "as they are), and ESC 8 restores the position without the wrap that "
    "was pending when ESC 7 saved it";

// A case without an entry must match in every row. The map is a function-local static, so the
// pointer the test keeps into it stays valid.
const std::map<std::string, KnownDifference>& KnownDifferences() {
  static const std::map<std::string, KnownDifference> known = {
      {"clear_underline", {Rows(0, 31), false, kEraseStyle}},
      {"decaln_reset", {Rows(0, 29), true, kNoDecaln}},
      {"deccolm_reset", {Rows(0, 27) + std::set<int>{29}, true, kNoDeccolm}},
      {"delete_chars_reset", {{2}, false, kEraseStyle}},
      {"erase_chars_reset", {{3}, false, kEraseStyle}},
      {"erase_in_line",
       {{1}, true,
        "EL with a wrap pending erases from the cursor, which stands on the "
        "last column, so the character there goes too"}},
      {"insert_blank_reset", {{2, 3}, false, kEraseStyle}},
      {"saved_cursor", {{1, 3, 4, 5, 6, 7}, true, kCharsetsAndAltScreen}},
      {"saved_cursor_alt", {{9, 10, 11, 12}, true, kCharsetsAndSavedWrap}},
      {"scroll_up_reset", {{10, 17}, false, kEraseStyle}},
      {"vim_24bitcolors_bce", {Rows(0, 95), false, kScrolledInDefault}},
      {"vim_large_window_scroll", {Rows(0, 46), false, kScrolledInDefault}},
      {"vim_simple_edit", {{0, 23}, false, kScrolledInDefault}},
      {"vttest_cursor_movement_1", {Rows(8, 15), true, kNoDecaln}},
      {"vttest_tab_clear_set",
       {{0}, true,
        "TBC 1 and TBC 2 remove the tab stop at the cursor like TBC 0, so "
        "one stop fewer is left"}},
      {"zerowidth",
       {{1}, true, "a combining mark after a blank cell is dropped"}},
  };
  return known;
}

// A file that cannot be opened reads as an empty string; json::parse then throws on it, which
// fails the test.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the command through the shell and returns its stdout. The exit status is dropped, so
// callers judge by the text alone, and a failed popen looks the same as a command that printed
// nothing.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 65536> buf;
  // Appending by count rather than as a C string keeps NUL bytes in the output.
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  pclose(pipe);
  return out;
}

// The other terminal writes 256-colour entries as palette numbers; ours are
// "#RRGGBB" past the 16 theme colours.
std::string NormalizeColor(const std::string& c) {
  // Palette labels are "p" and a number. The length check keeps a lone "p" from std::stoi, which
  // would throw; "d" and "#RRGGBB" pass through unchanged, and so do p0 to p15.
  if (c.size() > 1 && c[0] == 'p') {
    const int n = std::stoi(c.substr(1));
    if (n >= 16) {
      // Built once, at the first colour that needs it. The order matters: the buffer is made from
      // the theme and the parser from both, and statics are destroyed in reverse.
      static const Theme theme("lab", "d", "d", std::vector<std::string>(16));
      static ScreenBuffer buffer(1, 1, theme);
      static AnsiParser parser(buffer, theme);
      return parser.FromAnsi256(n);
    }
  }
  return c;
}

// A cell is an array of text, width, foreground, background and attributes. ["r",1,"p1","d",""]
// becomes r|1|p1|d| and that string serves both for comparing and for the report.
std::string CellString(const json& cell) {
  return cell[0].get<std::string>() + "|" + std::to_string(cell[1].get<int>()) +
         "|" + NormalizeColor(cell[2].get<std::string>()) + "|" +
         NormalizeColor(cell[3].get<std::string>()) + "|" +
         cell[4].get<std::string>();
}

// Width belongs to the text here, so a cell of the wrong width is not excused in a row where only
// style may differ.
std::string TextOf(const json& cell) {
  return cell[0].get<std::string>() + "|" + std::to_string(cell[1].get<int>());
}

// Differences of one row: its text, and the first few cells that differ.
struct RowDiff {
  bool text = false;
  bool style = false;
  std::string report;
};

// Indexing a const json array is not bounds-checked, so r must be a row that both screens have;
// the test compares the heights before it calls this.
RowDiff DiffRow(const json& expected, const json& actual, int r) {
  RowDiff diff;
  const std::string el = expected["lines"][r].get<std::string>();
  const std::string al = actual["lines"][r].get<std::string>();
  if (el != al) {
    diff.text = true;
    diff.report += "  row " + std::to_string(r) + " text\n    expected: \"" + el +
                   "\"\n    actual:   \"" + al + "\"\n";
  }
  const json& ec = expected["cells"][r];
  const json& ac = actual["cells"][r];
  // The loop below stops at the shorter row, so a difference in length has to be recorded here or
  // the extra cells would go unnoticed.
  if (ec.size() != ac.size()) {
    diff.text = true;
    diff.report += "  row " + std::to_string(r) + " width differs\n";
  }
  int shown = 0;
  for (size_t c = 0; c < ec.size() && c < ac.size(); ++c) {
    const std::string e = CellString(ec[c]);
    const std::string a = CellString(ac[c]);
    if (e == a) continue;
    // A cell that differs in both text and style sets only the text flag. The style flag needs a
    // cell whose text and width agree.
    if (TextOf(ec[c]) != TextOf(ac[c])) {
      diff.text = true;
    } else {
      diff.style = true;
    }
    // Only the first four differing cells are printed, but the loop goes on: a fifth one still
    // sets its flag.
    if (shown++ < 4) {
      diff.report += "  row " + std::to_string(r) + " col " + std::to_string(c) +
                     ": expected " + e + ", actual " + a + "\n";
    }
  }
  return diff;
}

class ConformanceTest : public testing::TestWithParam<std::string> {};

TEST_P(ConformanceTest, MatchesReferenceScreen) {
  const std::string name = GetParam();
  const fs::path dir = kCases / name;
  const json size = json::parse(ReadFile(dir / "size.json"));
  const json expected = json::parse(ReadFile(dir / "expected.screen.json"));
  // The replay uses the recording's own size, since wrapping and scrolling depend on it. The
  // quotes keep the recording's path one word for the shell.
  const std::string command =
      kVtdump.string() + " --format screen --cols " +
      std::to_string(size["columns"].get<int>()) + " --rows " +
      std::to_string(size["screen_lines"].get<int>()) + " '" +
      (dir / "alacritty.recording").string() + "'";
  const std::string output = RunCommand(command);
  // Stops before json::parse, whose exception on empty input would not show the command.
  ASSERT_FALSE(output.empty()) << "vtdump printed nothing: " << command;
  const json actual = json::parse(output);
  ASSERT_EQ(actual["width"], expected["width"]);
  ASSERT_EQ(actual["height"], expected["height"]);

  const auto& known = KnownDifferences();
  const auto it = known.find(name);
  const KnownDifference* difference = it != known.end() ? &it->second : nullptr;
  // Collected over all rows, so one failure lists every unexpected difference of the case.
  std::string unexpected;
  const int height = expected["height"].get<int>();
  for (int r = 0; r < height; ++r) {
    const RowDiff diff = DiffRow(expected, actual, r);
    const bool listed = difference != nullptr && difference->rows.count(r) > 0;
    if (!listed) {
      if (diff.text || diff.style) unexpected += diff.report;
      continue;
    }
    // Text that differs in a style-only row is an error in itself; the check below still asks for
    // a style difference, so a row that differs in text alone fails twice.
    if (!difference->text && diff.text) {
      unexpected += "  (only style may differ here)\n" + diff.report;
    }
    EXPECT_TRUE(difference->text ? (diff.text || diff.style) : diff.style)
        << name << ": row " << r << " no longer differs as recorded ("
        << difference->reason << "); update the table";
  }
  EXPECT_TRUE(unexpected.empty()) << name << " differs:\n" << unexpected;
}

std::vector<std::string> CaseNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(kCases)) {
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting keeps the order of the tests stable.
  std::sort(names.begin(), names.end());
  return names;
}

// googletest accepts only letters, digits and underscores in these names, which limits what a case
// directory may be called.
INSTANTIATE_TEST_SUITE_P(AlacrittyRef, ConformanceTest,
                         testing::ValuesIn(CaseNames()),
                         [](const auto& info) { return info.param; });

// Without this count, an incomplete data directory would just run fewer tests and pass. Adding or
// removing a case means changing the number.
TEST(ConformanceTest, AllCasesPresent) { EXPECT_EQ(CaseNames().size(), 43u); }

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// stderr is merged in so that the test can also look for messages such as the usage text. The
// arguments reach the shell unquoted.
std::string Vtdump(const std::string& args) {
  return RunCommand(kVtdump.string() + " " + args + " 2>&1");
}

TEST(VtdumpTest, FormatsAndChunking) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("vtdump-test-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path input = dir / "in.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // vtdump reads it.
  std::ofstream(input, std::ios::binary) << "\x1b[31mred\x1b[0m \xE4\xB8\xAD\r\nline two   \r\n";
  EXPECT_EQ(Vtdump("--cols 12 --rows 3 " + input.string()), "red \xE4\xB8\xAD\nline two\n\n");
  // One-byte chunks cut through the escape sequences and the three-byte character, and the text
  // must come out the same.
  EXPECT_EQ(Vtdump("--cols 12 --rows 3 --chunk 1 " + input.string()),
            Vtdump("--cols 12 --rows 3 " + input.string()));
  const json snapshot = json::parse(Vtdump("--cols 12 --rows 3 --format snapshot " + input.string()));
  EXPECT_EQ(snapshot["schemaVersion"], 1);
  // 12 columns by 3 rows in one flat array, so index 4 is row 0, column 4: the wide character
  // after "red" and a blank.
  EXPECT_EQ(snapshot["cells"].size(), 36u);
  EXPECT_TRUE(snapshot["cells"][4]["isWide"].get<bool>());
  const json screen = json::parse(Vtdump("--cols 12 --rows 3 --format screen " + input.string()));
  EXPECT_EQ(screen["schema"], "lab-screen/1");
  EXPECT_EQ(screen["cells"][0][0], json::parse(R"(["r",1,"p1","d",""])"));
  // The second column of the wide character is a cell with empty text and width 0.
  EXPECT_EQ(screen["cells"][0][5], json::parse(R"(["",0,"d","d",""])"));
  EXPECT_EQ(screen["cursor"]["y"], 2);

  const fs::path cast = dir / "run.cast";
  std::ofstream(cast) << R"({"version": 2, "width": 12, "height": 2})" "\n"
                      << R"([0.0, "o", "one"])" "\n"
                      << R"([0.01, "o", "\r\ntwo"])" "\n"
                      << R"([0.02, "i", "ignored"])" "\n"
                      << R"([1.5, "o", "!"])" "\n";
  EXPECT_EQ(Vtdump("--cast " + cast.string()), "one\ntwo!\n");
  // At 10 frames a second the interval is 0.1 s. The output at 0.01 comes too soon after the first
  // frame, so its frame waits and takes the time and index of event 2, although that event is
  // input and draws nothing.
  EXPECT_EQ(Vtdump("--cast " + cast.string() + " --frames 10"), "0 0\n0.02 2\n1.5 3\n");
  EXPECT_NE(Vtdump("--cols 0 --rows 3 " + input.string()).find("usage"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace scrivette
