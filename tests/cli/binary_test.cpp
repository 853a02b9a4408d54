// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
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

TEST(BinaryTest, CaptureHelpCarriesTheColourCodes) {
  Result r = RunProgram("capture --help | cat -v", "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.output.find("^[[1;33mOptions:^[[0m\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("  ^[[36m-o^[[0m, ^[[36m--out^[[0m ^[[35m<path>^[[0m "), std::string::npos);
  EXPECT_NE(r.output.find("  ^[[36m-w^[[0m, ^[[36m--width^[[0m ^[[35m<int|adjust>^[[0m "), std::string::npos);
  EXPECT_NE(r.output.find("Terminal width in characters.\n"), std::string::npos);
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
