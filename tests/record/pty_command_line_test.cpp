/*
 * Checks the quoting of arguments for a Windows command line: the normal rule for one argument,
 * and the rule for a command passed to cmd.exe, whose text gets outer quotes only.
 */
#include "record/pty_command_line.h"

#include <gtest/gtest.h>

namespace scrivette::record {
namespace {

TEST(PtyCommandLineTest, QuoteWindowsArg) {
  struct Case {
    std::string input;
    std::string expected;
  } cases[] = {
      {"hello", "hello"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"a\\\"b c", "\"a\\\\\\\"b c\""},
      {"C:\\no_space\\file", "C:\\no_space\\file"},
      {"trailing\\\\", "trailing\\\\"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "a\nb"},
      {"\"", "\"\\\"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PtyCommandLine::QuoteWindowsArg(c.input, false), c.expected) << c.input;
  }
  EXPECT_EQ(PtyCommandLine::QuoteWindowsArg("echo \"x\" && dir", true), "\"echo \"x\" && dir\"");
}

// The payload form needs the bare name cmd.exe in any case, at least three entries, and /c
// directly before the last one.
TEST(PtyCommandLineTest, InterpreterPayloadRule) {
  using Args = std::vector<std::string>;
  struct Case {
    std::string application;
    Args arguments;
    Args expected;
  } cases[] = {
      {"cmd.exe", {"/d", "/s", "/c", "echo \"x\" && dir"}, {"/d", "/s", "/c", "\"echo \"x\" && dir\""}},
      {"cmd.exe", {"/d", "/c", "\"a b\" & echo \"c\""}, {"/d", "/c", "\"\"a b\" & echo \"c\"\""}},
      {"CMD.EXE", {"/d", "/C", "a b"}, {"/d", "/C", "\"a b\""}},
      // Two entries only: the normal rule.
      {"cmd.exe", {"/c", "say \"hi\""}, {"/c", "\"say \\\"hi\\\"\""}},
      // A full path is not the interpreter name.
      {"C:\\Windows\\System32\\cmd.exe", {"/d", "/c", "say \"hi\""}, {"/d", "/c", "\"say \\\"hi\\\"\""}},
      // The switch must come right before the last entry.
      {"cmd.exe", {"/c", "x", "a b"}, {"/c", "x", "\"a b\""}},
      {"cmd.exe", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PtyCommandLine::QuoteArgs(c.application, c.arguments), c.expected) << c.application;
  }
  // Index 1 is the switch itself; only the last entry can be the payload.
  EXPECT_FALSE(PtyCommandLine::IsCmdPayload("cmd.exe", {"/d", "/c", "x"}, 1));
  EXPECT_TRUE(PtyCommandLine::IsCmdPayload("Cmd.Exe", {"/d", "/c", "x"}, 2));
}

}  // namespace
}  // namespace scrivette::record
