// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "cli/llm_skill.h"

namespace scrivette {
namespace {

struct Result {
  int exit_code;
  std::string output;
};

// Runs the program through /bin/sh; `redirect` says where its streams go.
Result RunProgram(const std::string& args, const std::string& redirect = "2>&1") {
  std::string command = std::string("'") + SCRIVETTE_BUILD_DIR + "/scrivette' " + args + " " + redirect;
  Result result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs `args` with every stream on a terminal of its own (`script`), with
// `env` set, and returns what the terminal showed.
Result RunOnTerminal(const std::string& env, const std::string& args) {
  std::string inner = env + " '" + SCRIVETTE_BUILD_DIR + "/scrivette' " + args + "; echo EXIT=$?";
  return RunProgram("--version >/dev/null; script -qec \"" + inner + "\" /dev/null < /dev/null", "2>&1");
}

// Colour is decided here by the terminal alone: a FORCE_COLOR or NO_COLOR
// the runner happens to export would override it.
const bool kColourVariablesCleared = [] {
  unsetenv("FORCE_COLOR");
  unsetenv("NO_COLOR");
  return true;
}();

bool HasScript() {
  return RunProgram("--version", ">/dev/null 2>&1; command -v script >/dev/null && echo found")
             .output.find("found") != std::string::npos;
}

TEST(BinaryTest, CaptureHelpCarriesTheColourCodesOnATerminalOnly) {
  if (!HasScript()) GTEST_SKIP() << "script is not installed";
  const std::string heading = "\x1b[1;33mOptions:\x1b[0m";
  const std::string out_row = "  \x1b[36m-o\x1b[0m, \x1b[36m--out\x1b[0m \x1b[35m<path>\x1b[0m ";
  const std::string width_row = "  \x1b[36m-w\x1b[0m, \x1b[36m--width\x1b[0m \x1b[35m<int|adjust>\x1b[0m ";
  struct Case {
    std::string env;
    bool coloured;
  };
  for (const Case& c : {Case{"TERM=xterm NO_COLOR=", true}, Case{"TERM=xterm NO_COLOR=1", false},
                        Case{"TERM=dumb", false}}) {
    SCOPED_TRACE(c.env);
    Result r = RunOnTerminal("env " + c.env, "capture --help");
    EXPECT_NE(r.output.find("EXIT=0"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Terminal width in characters."), std::string::npos);
    EXPECT_EQ(r.output.find(heading) != std::string::npos, c.coloured) << r.output;
    EXPECT_EQ(r.output.find(out_row) != std::string::npos, c.coloured);
    EXPECT_EQ(r.output.find(width_row) != std::string::npos, c.coloured);
    EXPECT_EQ(r.output.find("\x1b[") == std::string::npos, !c.coloured);
  }
  // Help and errors into a pipe carry no escape at all, on either stream.
  Result piped = RunProgram("capture --help | cat -v", "");
  EXPECT_NE(piped.output.find("Options:\n"), std::string::npos) << piped.output;
  EXPECT_EQ(piped.output.find("^["), std::string::npos) << piped.output;
  Result errors = RunProgram("capture --width 0 -- true 2>&1 | cat -v", "");
  EXPECT_NE(errors.output.find("--width must be greater than 0."), std::string::npos);
  EXPECT_EQ(errors.output.find("^["), std::string::npos) << errors.output;
  Result red = RunOnTerminal("env TERM=xterm", "capture --width 0 -- true");
  EXPECT_NE(red.output.find("\x1b[31m--width must be greater than 0.\x1b[0m"), std::string::npos)
      << red.output;
}

// A failed write to standard output is one line and exit code 1.
TEST(BinaryTest, WriteErrorOnStandardOutputIsOneLine) {
  for (const std::string args : {"llm skills", "capture --help", "completions script bash", "--version"}) {
    SCOPED_TRACE(args);
    Result r = RunProgram(args, "2>&1 >/dev/full");
    EXPECT_EQ(r.exit_code, 1) << r.output;
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    EXPECT_NE(r.output.find("No space left on device"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("exception"), std::string::npos) << r.output;
  }
}

TEST(BinaryTest, ParseErrorsAreAllPrintedAndExitOne) {
  Result r = RunProgram("capture --width 0 --size x --time 3-1 -- true", "2>&1 >/dev/null");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.output.find("--width must be greater than 0."), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--size must specify at least one numeric dimension."), std::string::npos);
  EXPECT_NE(r.output.find("--time range end must be greater than or equal to start."), std::string::npos);
}

TEST(BinaryTest, VersionSkillsAndMissingSubsystems) {
  Result version = RunProgram("--version");
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.output, "0.1.0\n");
  Result skill = RunProgram("llm skills", "2>/dev/null");
  EXPECT_EQ(skill.exit_code, 0);
  EXPECT_EQ(skill.output, LlmSkill::Text());
  Result llm = RunProgram("llm", "2>&1");
  EXPECT_EQ(llm.exit_code, 0);
  EXPECT_NE(llm.output.find("skills"), std::string::npos);
  Result script = RunProgram("completions script bash | bash -n && echo ok", "");
  EXPECT_EQ(script.output, "ok\n");
}

// The program rounds, reads and writes its numbers without the math
// library, so that no start of it loads that shared library too.
TEST(BinaryTest, TheProgramDoesNotLoadTheMathLibrary) {
  const std::string binary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
  Result dynamic = RunProgram("--version >/dev/null; readelf -d '" + binary + "'", "2>&1");
  if (dynamic.exit_code != 0) GTEST_SKIP() << "readelf is not installed";
  EXPECT_NE(dynamic.output.find("Shared library: [libc.so"), std::string::npos) << dynamic.output;
  EXPECT_EQ(dynamic.output.find("Shared library: [libm.so"), std::string::npos) << dynamic.output;
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Help taller than the terminal goes through `less -R`; `script` gives the
// program a terminal of ten rows, and repeated "q" keys end the pager
// whenever it has started.
TEST(BinaryTest, TallHelpIsPagedThroughLess) {
  if (RunProgram("--version", ">/dev/null 2>&1; command -v script less >/dev/null && echo found").output.find("found") ==
      std::string::npos) {
    GTEST_SKIP() << "script or less is not installed";
  }
  std::string inner = std::string("stty rows 10 cols 100; '") + SCRIVETTE_BUILD_DIR +
                      "/scrivette' capture; echo EXIT=$?";
  std::string command = "(for i in $(seq 120); do sleep 0.5; printf q; done) | timeout 90 script -qec \"" + inner +
                        "\" /dev/null 2>&1";
  Result result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  pclose(pipe);
  EXPECT_NE(result.output.find("\x1b[?1049h"), std::string::npos) << "less did not take the screen";
  EXPECT_NE(result.output.find("Capture terminal output as SVG."), std::string::npos);
  EXPECT_NE(result.output.find("EXIT=0"), std::string::npos) << result.output;
  // The private directory of the paged file is gone afterwards.
  size_t at = result.output.find("/scrivette-");
  ASSERT_NE(at, std::string::npos);
  size_t end = result.output.find('/', at + 1);
  std::string dir_name = result.output.substr(at + 1, end - at - 1);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::temp_directory_path() / dir_name)) << dir_name;
}

}  // namespace
}  // namespace scrivette
