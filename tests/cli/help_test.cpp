// Help text layout and its colouring.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/help_formatter.h"
#include "cli/scrivette_command_line.h"

namespace scrivette {
namespace {

// Checks help text in two stages. The colouring tests hand short strings to Colorize and compare
// exact escape sequences. The layout tests build the real command tree, parse a --help line and
// inspect the plain text that FormatHelp returns for a given width.
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kMagenta = "\x1b[35m";
constexpr const char* kYellow = "\x1b[1;33m";
constexpr const char* kReset = "\x1b[0m";

// Every coloured span carries its own reset, so the ", " between two option names stays plain.
std::string C(const char* color, const std::string& s) { return color + s + kReset; }

TEST(AnsiHelpFormatterTest, ColoursLines) {
  // The near misses matter most here: hyphens inside words are not options, a lone "<" opens no
  // placeholder, and an option row ending in a colon is not a heading. A carriage return stays
  // outside the coloured span.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"Options:", C(kYellow, "Options:")},
      {"Options:\r\n  x", C(kYellow, "Options:") + "\r\n  x"},
      {"  -w, --width <int|adjust>  Terminal width in characters.",
       "  " + C(kCyan, "-w") + ", " + C(kCyan, "--width") + " " + C(kMagenta, "<int|adjust>") +
           "  Terminal width in characters."},
      {"  --out  a well-known re-run", "  " + C(kCyan, "--out") + "  a well-known re-run"},
      {"  -x, --not-a-heading:", "  " + C(kCyan, "-x") + ", " + C(kCyan, "--not-a-heading:")},
      {"a < b and c", "a < b and c"},
      {"x<y>z", "x" + C(kMagenta, "<y>") + "z"},
      {"\n\n", "\n\n"},
      {"  Usage:\r", C(kYellow, "  Usage:") + "\r"},
  };
  for (const auto& c : cases) EXPECT_EQ(AnsiHelpFormatter::Colorize(c.in), c.out) << c.in;
}

TEST(AnsiHelpFormatterTest, CrLfAndLfGetTheSameColours) {
  std::string lf = "Usage:\n  scrivette [options]\n\nOptions:\n  -o, --out <path>  Output.\n";
  std::string crlf = "Usage:\r\n  scrivette [options]\r\n\r\nOptions:\r\n  -o, --out <path>  Output.\r\n";
  // "Usage:\r" must still count as a heading, so the carriage returns are dropped only after
  // colouring.
  std::string colored_crlf = AnsiHelpFormatter::Colorize(crlf);
  std::string without_cr;
  for (char c : colored_crlf) {
    if (c != '\r') without_cr += c;
  }
  EXPECT_EQ(without_cr, AnsiHelpFormatter::Colorize(lf));
}

TEST(HelpLayoutTest, CaptureHelpRowsAndWrapping) {
  auto command_line = ScrivetteCommandLine::Create([](AppOptions&, const cli::ParseResult&, cli::Invocation&) { return 0; });
  auto parse = command_line->Parse({"capture", "--help"});
  std::string help = ScrivetteCommandLine::FormatHelp(parse, 0);
  // rfind with position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(help.rfind("Description:\n  Capture terminal output as SVG.\n\nUsage:\n  scrivette capture [[--] <command>...] [options]\n", 0), 0u)
      << help;
  EXPECT_NE(help.find("\n  -o, --out <path> "), std::string::npos);
  EXPECT_NE(help.find("\n  -w, --width <int|adjust> "), std::string::npos);
  EXPECT_NE(help.find("\n  -d, --window [<style>] "), std::string::npos);
  EXPECT_NE(help.find("\n  --mask <mask>... "), std::string::npos);
  EXPECT_NE(help.find("\n  --version "), std::string::npos);
  // Unwrapped: every option is one line.
  size_t rows = 0;
  // Starting at the heading leaves out earlier text, and pos + 1 steps past the previous match.
  for (size_t pos = help.find("Options:\n"); (pos = help.find("\n  -", pos + 1)) != std::string::npos;) ++rows;
  EXPECT_EQ(rows, 56u + 2u - 2u);  // the set, --help, --version, less the two hidden options

  std::string narrow = ScrivetteCommandLine::FormatHelp(parse, 100);
  std::istringstream lines(narrow);
  // size() counts bytes, so a non-ASCII character would use up more than one of the 100.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 100u) << line;
}

TEST(HelpLayoutTest, RequiredOptionsAreMarked) {
  auto command_line = ScrivetteCommandLine::Create([](AppOptions&, const cli::ParseResult&, cli::Invocation&) { return 0; });
  std::string help = ScrivetteCommandLine::FormatHelp(command_line->Parse({"batch", "restore", "--help"}), 0);
  EXPECT_NE(help.find("Directory into which assets are restored. (REQUIRED)"), std::string::npos) << help;
}

}  // namespace
}  // namespace scrivette
