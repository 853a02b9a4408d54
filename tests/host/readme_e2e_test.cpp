// Every command the README shows is run: each `scrivette ...` line with the
// built program in a fresh directory that holds what the examples expect (a
// small recording, a git repository); each `make ...` line as a dry run of
// the Makefile, which proves the target and its variables exist (running
// them would build and test the tree from inside its own tests).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The commands of fenced code blocks (comments cut off) and of inline code
// spans that start with a command word.
std::vector<std::string> ReadmeCommands(const std::string& readme) {
  std::vector<std::string> commands;
  std::istringstream lines(readme);
  std::string line;
  bool fenced = false;
  std::regex span_re("`([^`]+)`");
  while (std::getline(lines, line)) {
    if (line.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      if (size_t comment = line.find(" #"); comment != std::string::npos) line.erase(comment);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      if (line.rfind("scrivette ", 0) == 0 || line.rfind("make ", 0) == 0) commands.push_back(line);
      continue;
    }
    for (auto it = std::sregex_iterator(line.begin(), line.end(), span_re); it != std::sregex_iterator();
         ++it) {
      std::string span = (*it)[1].str();
      if (span.rfind("scrivette ", 0) == 0 || span.rfind("make ", 0) == 0) commands.push_back(span);
    }
  }
  return commands;
}

// The path after -o in a command line.
std::string OutputOf(const std::string& command) {
  std::smatch m;
  std::regex out_re(R"((?:^| )(?:-o|--out) (\S+))");
  return std::regex_search(command, m, out_re) ? m[1].str() : std::string();
}

platform::ProcessResult Shell(const std::string& script, const fs::path& cwd) {
  platform::ProcessOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", script};
  options.working_directory = cwd.string();
  return platform::RunProcess(options, {}, {}, 120s);
}

TEST(ReadmeE2E, EveryCommandTheReadmeShowsRuns) {
  const std::string binary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";
  std::ifstream in(std::string(SCRIVETTE_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf();
  std::vector<std::string> commands = ReadmeCommands(readme.str());
  ASSERT_GE(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("scrivette ", 0) == 0; }),
            1);

  test::TempDir dir;
  std::ofstream(dir.path() / "session.cast") << R"({"version": 2, "width": 40, "height": 5})" << "\n"
                                             << R"([0.1, "o", "\u001b[32mhello\u001b[0m\r\n"])" << "\n";
  auto repo = Shell(
      "git init -q . && git -c user.name=readme -c user.email=readme@example.invalid commit -q "
      "--allow-empty -m 'first commit'",
      dir.path());
  ASSERT_EQ(repo.exit_code, 0) << repo.stderr_text;

  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    if (command.rfind("make ", 0) == 0) {
      auto dry = Shell("make -n -C '" + std::string(SCRIVETTE_SOURCE_DIR) + "' " + command.substr(5),
                       dir.path());
      EXPECT_EQ(dry.exit_code, 0) << dry.stderr_text;
      continue;
    }
    auto run = Shell("'" + binary + "' " + command.substr(10), dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    std::string out = OutputOf(command);
    if (!out.empty()) {
      EXPECT_TRUE(fs::exists(dir.path() / out) && fs::file_size(dir.path() / out) > 0) << out;
    }
  }
}

}  // namespace
}  // namespace scrivette
