// The embedded agent skill text: its shape, and every example command line
// in it parses with the real command line.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/llm_skill.h"
#include "cli_test_support.h"

namespace scrivette {
namespace {

// Splits an example line roughly as a shell would: spaces separate words, and either kind of quote
// keeps spaces and the other quote as text. Backslashes are not escapes, and an unclosed quote
// runs to the end of the line.
std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : line) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      else word += c;
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set at the quote itself, so that a pair of empty quotes still yields an empty word.
      in_word = true;
    } else if (c == ' ') {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

TEST(SkillTest, TextIsEmbeddedWithItsFrontMatter) {
  std::string_view text = LlmSkill::Text();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.rfind("---\nname: scrivette\ndescription: Use scrivette when an agent needs to inspect a terminal "
                       "screen, control a TUI in a managed PTY, capture a tmux pane, or create visual terminal "
                       "evidence.\n---\n",
                       0),
            0u);
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  for (const char* heading : {"\n# scrivette\n", "\n## One-shot command capture\n", "\n## Managed TUI sessions\n",
                              "\n## Documentation\n"}) {
    EXPECT_NE(text.find(heading), std::string_view::npos) << heading;
  }
}

TEST(SkillTest, WriteCopiesTheResourceExactly) {
  std::ostringstream out, err;
  EXPECT_EQ(LlmSkill::Write(out, err), 0);
  EXPECT_EQ(out.str(), LlmSkill::Text());
  EXPECT_EQ(err.str(), "");
}

// An empty resource table must give exit code 1, a message naming the resource and nothing on
// standard output.
TEST(SkillTest, MissingResourceIsReported) {
  std::ostringstream out, err;
  EXPECT_EQ(LlmSkill::Write({}, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "Bundled Agent Skill resource 'scrivette.skills.scrivette.SKILL.md' was not found.\n");
  // A name that matches only when case is ignored is not the resource.
  const EmbeddedResource wrong_case[] = {{"scrivette.skills.scrivette.skill.md", "x"}};
  EXPECT_EQ(LlmSkill::Write(wrong_case, out, err), 1);
}

// Lines that begin with the program name and a space are taken as examples and run through the
// command line parser.
TEST(SkillTest, EveryExampleParses) {
  std::istringstream lines{std::string(LlmSkill::Text())};
  int examples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("scrivette ", 0) != 0) continue;
    ++examples;
    std::vector<std::string> words = SplitWords(line);
    // The parser expects the arguments without the program name.
    words.erase(words.begin());
    for (auto& w : words) {
      // The placeholder is replaced by an id of s_ and 32 hex digits, as the literal text is no
      // session id.
      if (w == "<sessionId>") w = "s_0123456789abcdef0123456789abcdef";
    }
    auto outcome = testing::RunCommandLine(words);
    EXPECT_EQ(outcome.code, 0) << line << "\n" << outcome.err;
    EXPECT_TRUE(outcome.options.has_value()) << line;
  }
  // Guards against a loop that matches nothing and passes; the number must change when an example
  // is added or removed.
  EXPECT_EQ(examples, 15);
}

}  // namespace
}  // namespace scrivette
