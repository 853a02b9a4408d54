// Small helpers shared by the terminal tests.
#pragma once

#include <string>
#include <string_view>

#include "terminal/ansi_parser.h"
#include "terminal/screen_buffer.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette::testing_util {

// A theme whose colours name themselves.
inline const Theme& LabelTheme() {
  static const Theme theme("lab", "bg", "fg",
                           {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8",
                            "p9", "p10", "p11", "p12", "p13", "p14", "p15"});
  return theme;
}

// The row's text, wide continuation cells skipped, trailing blanks removed.
inline std::string RowText(const ScreenBuffer& b, int row) {
  std::string line;
  for (int c = 0; c < b.Width(); ++c) {
    const ScreenCell& cell = b.GetCell(row, c);
    if (!cell.IsWideContinuation()) line += cell.Text();
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

inline std::string ScreenText(const ScreenBuffer& b) {
  std::string out;
  for (int r = 0; r < b.Height(); ++r) out += RowText(b, r) + "\n";
  return out;
}

// An emulator fed with text, for tests that look at the resulting screen.
struct Term {
  Term(int width, int height, const Theme& theme = LabelTheme())
      : emulator(width, height, theme) {}
  Term& operator<<(std::string_view text) {
    emulator.Parser().Process(text);
    return *this;
  }
  ScreenBuffer& buffer() { return emulator.Buffer(); }
  AnsiParser& parser() { return emulator.Parser(); }
  std::string Row(int r) { return RowText(buffer(), r); }
  const ScreenCell& Cell(int r, int c) { return buffer().GetCell(r, c); }

  TerminalEmulator emulator;
};

}  // namespace scrivette::testing_util
