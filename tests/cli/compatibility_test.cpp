// The rewrite of legacy argument forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cli/scrivette_command_line.h"
#include "cli_test_support.h"

namespace scrivette {
namespace {

using Args = std::vector<std::string>;
using testing::Describe;

// Pins how older argument forms are turned into the current command syntax. The rewrite works on
// the plain word list: a line that does not begin with a known command or root option becomes a
// capture carrying a hidden marker, and the values after --verbose and --background are made
// explicit. The small predicates that judge a first word, a log path or a background value are
// tested on their own. The last test sends old forms through the real parser to show which command
// and options they reach.
TEST(CompatibilityTest, Rewrites) {
  // Command names are case-sensitive, so "Capture" is taken as a program to run. A leading -i
  // selects interactive, but after "--" it belongs to the user's command, as in "grep -i x". After
  // --verbose, a path-like word becomes --verbose-log, any other plain word gets "--" in front so
  // that it starts the command, and an option such as -w stays where it is.
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{}, {}},
      {{"-o", "a.svg", "--", "ls"}, {"capture", "--legacy-root", "-o", "a.svg", "--", "ls"}},
      {{"-i"}, {"interactive"}},
      {{"-i", "--", "vim"}, {"interactive", "--", "vim"}},
      {{"-o", "a.svg", "--", "grep", "-i", "x"}, {"capture", "--legacy-root", "-o", "a.svg", "--", "grep", "-i", "x"}},
      {{"-i", "-o", "a.svg", "--", "vim", "-i", "NONE"}, {"interactive", "-o", "a.svg", "--", "vim", "-i", "NONE"}},
      {{"Capture", "ls"}, {"capture", "--legacy-root", "Capture", "ls"}},
      {{"capture", "--verbose", "logs/run.log", "--", "ls"},
       {"capture", "--verbose", "--verbose-log", "logs/run.log", "--", "ls"}},
      {{"capture", "--verbose", "run.TXT"}, {"capture", "--verbose", "--verbose-log", "run.TXT"}},
      {{"capture", "--verbose", "git", "status"}, {"capture", "--verbose", "--", "git", "status"}},
      {{"capture", "--verbose", "-w", "80"}, {"capture", "--verbose", "-w", "80"}},
      {{"capture", "--verbose="}, {"capture", "--verbose"}},
      {{"capture", "--verbose=out.log"}, {"capture", "--verbose", "--verbose-log", "out.log"}},
      {{"capture", "--background", "#000", "#fff"}, {"capture", "--background", "#000", "--background", "#fff"}},
      {{"capture", "--background", "red", "ls"}, {"capture", "--background", "red", "ls"}},
      {{"capture", "--background", "red", "bg.png"}, {"capture", "--background", "red", "--background", "bg.png"}},
      {{"capture", "--background="}, {"capture", "--background", ""}},
      {{"capture", "--background=rgb(1,2,3)", "https://x/y"},
       {"capture", "--background", "rgb(1,2,3)", "--background", "https://x/y"}},
      // Tokens after the first "--" are the user's command and stay as they are.
      {{"capture", "--", "tool", "--verbose", "word"}, {"capture", "--", "tool", "--verbose", "word"}},
      {{"capture", "--", "tool", "--background", "#000", "#111"},
       {"capture", "--", "tool", "--background", "#000", "#111"}},
      {{"capture", "--verbose", "prog", "--verbose", "x.log"}, {"capture", "--verbose", "--", "prog", "--verbose", "x.log"}},
  };
  // For backgrounds, a second word gets its own --background only if it looks like one: after
  // "red", "bg.png" is taken but "ls" is left as the command.
  for (const auto& c : cases) {
    EXPECT_EQ(ScrivetteCommandLine::NormalizeCompatibilitySyntax(c.in), c.out) << Describe(c.in);
  }
}

TEST(CompatibilityTest, LegacyRootDetection) {
  // An empty line is not a legacy form, which leaves it to the root command and its help.
  EXPECT_FALSE(ScrivetteCommandLine::UsesLegacyRootInvocation({}));
  for (const char* first : {"--help", "--version", "-?", "/?", "batch", "capture", "cast", "completions",
                            "interactive", "live-server", "llm", "replay", "session", "status", "theme", "tmux",
                            "update"}) {
    EXPECT_FALSE(ScrivetteCommandLine::UsesLegacyRootInvocation({first})) << first;
  }
  // An option of capture without the command name counts as legacy just like a program name does.
  for (const char* first : {"ls", "-o", "Capture", "--verbose"}) {
    EXPECT_TRUE(ScrivetteCommandLine::UsesLegacyRootInvocation({first})) << first;
  }
}

TEST(CompatibilityTest, TokenTests) {
  struct Case {
    const char* token;
    bool log_path;
    bool background;
  } cases[] = {
      {"-x.log", false, false},      {"logs/run.log", true, false}, {"a\\b", true, false},
      {".hidden", true, false},      {"RUN.LOG", true, false},      {"x.txt", true, false},
      {".log", true, false},         {"log", false, false},         {"#123456", false, true},
      {"linear(a, b)  ", false, true}, {"HTTPS://x", true, true},  {"photo.JPEG", false, true},
      {"  ", false, false},          {"red", false, false},         {"(a", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrivetteCommandLine::IsVerboseLogPathValue(c.token), c.log_path) << c.token;
    EXPECT_EQ(ScrivetteCommandLine::LooksLikeBackgroundValue(c.token), c.background) << c.token;
  }
  // The return value says whether the token is the option at all, and the optional says whether a
  // value is attached. "--background" gives true with no value, "--background=" gives true with an
  // empty one, and "--backgrounds" shows that a matching prefix is not enough.
  std::optional<std::string> value;
  EXPECT_TRUE(ScrivetteCommandLine::TryGetBackgroundValue("--background", value));
  EXPECT_FALSE(value.has_value());
  EXPECT_TRUE(ScrivetteCommandLine::TryGetBackgroundValue("--background=", value));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(ScrivetteCommandLine::TryGetBackgroundValue("--backgrounds", value));
}

// `scrivette --verbose /usr/bin/env ...` must run the program, not truncate
// it as a log file.
TEST(CompatibilityTest, VerboseNeverTakesAProgramOrDirectoryAsLogPath) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("cli-compat-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto script = dir / "tool.sh";
  std::ofstream(script) << "#!/bin/sh\n";
  // The execute permission is what sets this file apart from notes.log. Its path contains slashes,
  // so by its text alone it would pass as a log path.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto plain = dir / "notes.log";
  std::ofstream(plain) << "x";

  EXPECT_FALSE(ScrivetteCommandLine::IsVerboseLogPathValue(script.string()));
  EXPECT_FALSE(ScrivetteCommandLine::IsVerboseLogPathValue(dir.string()));
  // A file that already exists is still accepted as a log as long as it is an ordinary,
  // non-executable one.
  EXPECT_TRUE(ScrivetteCommandLine::IsVerboseLogPathValue(plain.string()));
  // The refused path becomes the first command word, protected by an inserted "--" so that
  // --verbose cannot take it.
  EXPECT_EQ(ScrivetteCommandLine::NormalizeCompatibilitySyntax({"--verbose", script.string(), "arg"}),
            (Args{"capture", "--legacy-root", "--verbose", "--", script.string(), "arg"}));
  std::filesystem::remove_all(dir);
}

TEST(CompatibilityTest, LegacyFormsReachTheRightCommand) {
  // The log path and -o belong to capture, while -la follows the first command word and so stays
  // with ls.
  auto legacy = testing::RunCommandLine({"--verbose", "run.log", "-o", "x.svg", "ls", "-la"});
  ASSERT_TRUE(legacy.options) << legacy.err;
  EXPECT_EQ(legacy.options->command_kind, CommandKind::kLegacyRoot);
  EXPECT_EQ(legacy.options->verbose_log_path, "run.log");
  EXPECT_EQ(legacy.options->command, "ls -la");
  // The hidden marker the rewrite inserts never swallows the first word.
  for (const char* word : {"true", "false"}) {
    auto bare = testing::RunCommandLine({word});
    ASSERT_TRUE(bare.options) << bare.err;
    EXPECT_EQ(bare.options->command, word);
    EXPECT_EQ(bare.options->command_kind, CommandKind::kLegacyRoot);
  }
  auto interactive = testing::RunCommandLine({"-i", "--", "vim"});
  ASSERT_TRUE(interactive.options) << interactive.err;
  EXPECT_EQ(interactive.options->command_kind, CommandKind::kInteractive);
  // Words after "--" arrive as a separate list, not as one joined string.
  EXPECT_EQ(interactive.options->command_args, (Args{"vim"}));
}

}  // namespace
}  // namespace scrivette
