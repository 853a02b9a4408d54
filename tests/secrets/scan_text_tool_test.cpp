// The scan_text test tool: the rule list and the finding lines it prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string kTool = std::string(SCRIVETTE_BUILD_DIR) + "/tests/tools/scan_text";

TEST(ScanTextToolTest, ListsEveryRuleAtItsIndex) {
  std::vector<std::string> lines = Lines(RunTool(kTool + " --list-rules"));
  ASSERT_EQ(lines.size(), 465u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, lines[i].find(' ')), std::to_string(i));
  }
  EXPECT_EQ(lines[0], "0 1password-secret-key");
  EXPECT_EQ(lines[97], "97 curl-auth-header");
  EXPECT_EQ(lines[169], "169 generic-credential-uri");
  EXPECT_EQ(lines[176], "176 github-pat");
  EXPECT_EQ(lines[461], "461 zuplo-consumer-api-key.1");
  EXPECT_EQ(lines[462], "462 scrivette-home-directory");
  EXPECT_EQ(lines[463], "463 scrivette-credential-uri");
  EXPECT_EQ(lines[464], "464 scrivette-git-identity");
}

TEST(ScanTextToolTest, PrintsFindingsInUtf16Offsets) {
  scrivette::test::TempDir dir;
  std::string path = dir.path() / "input.txt";
  {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Two characters before the secret take three UTF-16 units and six
    // bytes: the offsets printed are units.
    fputs("\xC3\xA9\xF0\x9F\x98\x80 password = \"hunter2hunter2\"\n", f);
    fclose(f);
  }
  std::vector<std::string> lines = Lines(RunTool(kTool + " " + path));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "generic-password 16 30"), lines.end())
      << RunTool(kTool + " " + path);
}

TEST(ScanTextToolTest, EarlyModeFindsPartlyTypedSecrets) {
  scrivette::test::TempDir dir;
  std::string path = dir.path() / "input.txt";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("password = hun", f);
  fclose(f);
  std::vector<std::string> normal = Lines(RunTool(kTool + " " + path));
  std::vector<std::string> early = Lines(RunTool(kTool + " --early " + path));
  auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  EXPECT_FALSE(has(normal, "generic-password 11 14"));
  EXPECT_TRUE(has(early, "generic-password 11 14"));
}

}  // namespace
