// The command tree and its validators, through the real command line.
#include <gtest/gtest.h>

#include <set>

#include "cli/scrivette_command_line.h"
#include "cli_test_support.h"

namespace scrivette {
namespace {

using testing::Describe;
using testing::RunCommandLine;

// A validator's message appears in the error output, the handler is not
// called and the exit code is 1; an accepted line reaches the handler.
struct ValidationCase {
  // The words after the program name, already split as a shell would do it.
  std::vector<std::string> args;
  const char* error;  // nullptr: accepted
};

// Each line runs through the real tree. For an accepted line only the exit code and the empty
// error output are checked, not the options, because "capture --version" succeeds without calling
// the handler.
TEST(CommandTreeTest, ValidatorsAcceptAndRejectWithTheirMessages) {
  // Neighbouring rows mark the edges of a rule. For --size, "800x" passes with one side left out,
  // "x" has no side at all, and "0x600" names the width as the bad part. For --time, "1-3" is a
  // range, "3-1" is a range in the wrong order, "-1" is a negative number and "1-2-3" is neither.
  // Words such as PNG, ADJUST and AUTO pass in capitals.
  const ValidationCase cases[] = {
      {{"capture", "--format", "PNG", "--", "true"}, nullptr},
      {{"capture", "--format", ".png", "--", "true"}, "'.png' is not a valid value for --format."},
      {{"capture", "--width", "adjust", "--", "true"}, nullptr},
      {{"capture", "--width", "ADJUST", "--", "true"}, nullptr},
      {{"capture", "--width", "0", "--", "true"}, "--width must be greater than 0."},
      {{"capture", "--width", "12.5", "--", "true"}, "--width must be integer or adjust."},
      {{"capture", "-h", "-2", "--", "true"}, "--height must be greater than 0."},
      {{"capture", "--size", "800x", "--", "true"}, nullptr},
      {{"capture", "--size", "x", "--", "true"}, "--size must specify at least one numeric dimension."},
      {{"capture", "--size", "0x600", "--", "true"}, "--size width component must be a positive number or *."},
      {{"capture", "--size", "800x-1", "--", "true"}, "--size height component must be a positive number or *."},
      {{"capture", "--size", "abc", "--", "true"}, "--size value must be a positive number or WIDTHxHEIGHT format."},
      {{"capture", "--time", "2.5", "--", "true"}, nullptr},
      {{"capture", "--time", "1-3", "--", "true"}, nullptr},
      {{"capture", "--time", "3-1", "--", "true"}, "--time range end must be greater than or equal to start."},
      {{"capture", "--time", "-1", "--", "true"}, "--time must be a non-negative number."},
      {{"capture", "--time", "1-2-3", "--", "true"}, "--time values must be non-negative numbers."},
      {{"capture", "--coalesce-ms", "AUTO", "--", "true"}, nullptr},
      {{"capture", "--coalesce-ms", "soon", "--", "true"}, "--coalesce-ms must be auto or a non-negative number."},
      {{"capture", "--opacity", "1.5", "--", "true"}, "--opacity must be a number between 0 and 1."},
      {{"capture", "--timeout", "0", "--", "true"}, "--timeout must be greater than 0."},
      {{"capture", "--margin", "-1", "--", "true"}, "--margin must be a non-negative finite number."},
      {{"capture", "--frame", "-1", "--", "true"}, "--frame must be non-negative."},
      {{"capture", "--svg-converter", "rsvg", "--", "true"}, nullptr},
      {{"capture", "--svg-converter", "inkscape", "--", "true"},
       "--svg-converter must be auto, ffmpeg, rsvg-convert, or rastrel."},
      {{"capture", "--background=", "--", "true"}, "--background requires a value."},
      {{"tmux", "capture", "--history"}, nullptr},
      {{"tmux", "capture", "--history", "0"}, "--history value must be greater than 0."},
      {{"theme", "update"}, nullptr},
      {{"theme", "remove"}, "Required argument 'id' missing for command 'remove'."},
      {{"session", "host", "--pipe", "p"}, "Option '--directory' is required."},
      {{"session", "start", "--width", "0", "--", "top"}, "--width must be greater than 0."},
      {{"completions", "script", "tcsh"}, "'tcsh' is not a valid value for shell."},
      {{"capture", "--version"}, nullptr},
  };
  for (const auto& c : cases) {
    auto outcome = RunCommandLine(c.args);
    if (c.error == nullptr) {
      EXPECT_EQ(outcome.code, 0) << Describe(c.args) << "\n" << outcome.err;
      EXPECT_EQ(outcome.err, "") << Describe(c.args);
    } else {
      EXPECT_EQ(outcome.code, 1) << Describe(c.args);
      EXPECT_FALSE(outcome.options.has_value()) << Describe(c.args);
      // The message is searched for and not compared whole, because the error output also holds
      // colour codes and the help text.
      EXPECT_NE(outcome.err.find(c.error), std::string::npos)
          << Describe(c.args) << "\nexpected: " << c.error << "\nactual:   " << outcome.err;
    }
  }
}

// One line with three bad options must yield three messages; a parser that stopped at the first
// would fail here.
TEST(CommandTreeTest, EveryFailingValidatorIsReported) {
  auto outcome = RunCommandLine({"capture", "--width", "0", "--size", "x", "--time", "3-1", "--", "true"});
  EXPECT_EQ(outcome.code, 1);
  for (const char* message : {"--width must be greater than 0.", "--size must specify at least one numeric dimension.",
                              "--time range end must be greater than or equal to start."}) {
    // Each message has to stand on its own line in red. The codes appear although the output goes
    // to a string stream, so at this level colour does not depend on a terminal.
    EXPECT_NE(outcome.err.find(std::string("\x1b[31m") + message + "\x1b[0m\n"), std::string::npos) << message;
  }
  // The help follows the errors.
  EXPECT_NE(outcome.err.find("Usage:"), std::string::npos);
}

// Once the first command word is seen, capture leaves the rest alone, so --oneline goes to git and
// is not reported as an unknown option. The words are joined with single spaces into the command;
// command_args stays unset because no "--" was given.
TEST(CommandTreeTest, CaptureKeepsLaterOptionsInTheCommand) {
  auto outcome = RunCommandLine({"capture", "git", "log", "--oneline"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->command, "git log --oneline");
  EXPECT_FALSE(outcome.options->command_args.has_value());
}

// Unlike capture, live-server goes on reading its own options after the command word: -w 100 sets
// the width and does not become part of "htop". The port is not on the line, so the value below is
// the default.
TEST(CommandTreeTest, LiveServerCommandIsNotCapturing) {
  auto outcome = RunCommandLine({"live-server", "htop", "-w", "100"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->command, "htop");
  EXPECT_EQ(outcome.options->width, 100);
  EXPECT_EQ(outcome.options->port, 38473);
}

// Since -h means height, it cannot also ask for help. --version works below a subcommand as well,
// prints to standard output and ends the run before the handler.
TEST(CommandTreeTest, ShortHIsHeightAndVersionIsRecursive) {
  auto height = RunCommandLine({"capture", "-h", "30", "--", "true"});
  ASSERT_TRUE(height.options) << height.err;
  EXPECT_EQ(height.options->height, 30);
  auto version = RunCommandLine({"capture", "--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_EQ(version.out, "0.1.0\n");
  EXPECT_FALSE(version.options.has_value());
}

TEST(CommandTreeTest, MasksAndThemesKeepTheirOrder) {
  // One --mask takes several words, and a second one appends to the same list. -t and --theme are
  // spellings of one option and also share a list.
  auto outcome = RunCommandLine({"capture", "--mask", "a", "b", "--mask", "c", "-t", "nord", "--theme", "dracula",
                                 "--", "true"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->masks, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(outcome.options->themes, (std::vector<std::string>{"nord", "dracula"}));
  // With several themes given, the single-theme accessor returns the last.
  EXPECT_EQ(outcome.options->Theme(), "dracula");
}

// Without "--" nothing tells the parser where the masks end, so "echo" and "hi" become masks too.
// No command is left, yet the line is valid and still reaches the handler.
TEST(CommandTreeTest, MaskValuesSwallowWordsUntilTheSeparator) {
  auto outcome = RunCommandLine({"capture", "--mask", "secret", "echo", "hi"});
  ASSERT_TRUE(outcome.options) << outcome.err;
  EXPECT_EQ(outcome.options->masks, (std::vector<std::string>{"secret", "echo", "hi"}));
  EXPECT_FALSE(outcome.options->command.has_value());
}

TEST(CommandTreeTest, OptionSetsHaveTheirSizesAndOrder) {
  // The handler only satisfies Create; nothing is parsed or invoked in this test.
  auto command_line = ScrivetteCommandLine::Create([](AppOptions&, const cli::ParseResult&, cli::Invocation&) { return 0; });
  // This reference points into the command line object, which must outlive it.
  const auto& s = command_line->symbols();
  // The counts are exact, so adding or removing an option means updating them here. The sets hold
  // pointers to the options, and the checks of first and last entry compare addresses, not names.
  EXPECT_EQ(s.options.size(), 58u);
  EXPECT_EQ(s.capture_options.size(), 56u);
  EXPECT_EQ(s.capture_options.back(), &s.capture_json);
  EXPECT_EQ(s.options.front(), &s.out);
  EXPECT_EQ(s.options.back(), &s.history);
  EXPECT_EQ(s.tmux_capture_options.size(), 58u);
  EXPECT_EQ(s.session_inspect_options.size(), s.session_capture_options.size() - 3);
  // No set offers the same spelling twice.
  for (const auto* set : {&s.options, &s.capture_options, &s.interactive_options, &s.replay_options,
                          &s.cast_options, &s.session_capture_options, &s.live_server_options,
                          &s.tmux_capture_options, &s.tmux_live_server_options, &s.batch_markdown_options,
                          &s.batch_restore_options}) {
    // A fresh set for each list: the same spelling may occur in two different lists, but not twice
    // in one, whether as name or alias. insert reports a repeat through second.
    std::set<std::string> names;
    for (const auto* o : *set) {
      EXPECT_TRUE(names.insert(o->name).second) << o->name;
      for (const auto& a : o->aliases) EXPECT_TRUE(names.insert(a).second) << a;
    }
  }
}

// A null handler is refused when the tree is created, not when a command is first invoked. The
// text searched for is the parameter name in the message.
TEST(CommandTreeTest, CreateRefusesAMissingHandler) {
  try {
    ScrivetteCommandLine::Create(nullptr);
    FAIL() << "expected an argument error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("(Parameter 'handler')"), std::string::npos);
  }
}

// A group without a subcommand, and the bare program, count as a request for help: exit code 0,
// text on standard output and no error. In the last case --help wins over the unknown --bogus,
// which is not reported.
TEST(CommandTreeTest, GroupsAndHelpPrintColouredHelp) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"theme"}, {"llm"}, {"session"}, {"tmux"}, {"batch"}, {"capture", "--help"},
           {"capture", "--bogus", "--help"}}) {
    auto outcome = RunCommandLine(args);
    EXPECT_EQ(outcome.code, 0) << Describe(args);
    EXPECT_EQ(outcome.err, "") << Describe(args);
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // heading.
    EXPECT_EQ(outcome.out.rfind("\x1b[1;33mDescription:\x1b[0m\n", 0), 0u) << Describe(args);
    EXPECT_FALSE(outcome.options.has_value());
  }
}

TEST(CommandTreeTest, HiddenSymbolsStayOutOfHelp) {
  auto root_help = RunCommandLine({"session", "--help"}).out;
  // This searches for the bare letters, so no visible help text of the session group may contain
  // "host" either. The command itself exists: the validator table runs it and gets its
  // missing-option error.
  EXPECT_EQ(root_help.find("host"), std::string::npos);
  auto capture_help = RunCommandLine({"capture", "--help"}).out;
  EXPECT_EQ(capture_help.find("--verbose-log"), std::string::npos);
  EXPECT_EQ(capture_help.find("--legacy-root"), std::string::npos);
  // A visible option must be found, so that empty help could not pass the two checks above.
  EXPECT_NE(capture_help.find("--svg-converter"), std::string::npos);
}

}  // namespace
}  // namespace scrivette
