// The built program, run as a user runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>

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
