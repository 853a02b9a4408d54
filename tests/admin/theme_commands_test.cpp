/*
 * Checks the theme commands from the printed list to their effect on disk. The ThemeList tests
 * give fixed items to WriteThemeList and compare the exact text of each report format. The
 * ThemeCommandTest tests call RunThemeCommand through Run, with a real ThemeManager on temporary
 * directories, and look at the exit code and both streams. Themes are installed from local git
 * repositories, so the tests need git but no network.
 */
#include "admin/theme_commands.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "theme/archive_util.h"
#include "theme/test_util.h"

namespace scrivette::admin {
namespace {

namespace fs = std::filesystem;

// The second item carries a bar, a line break and an empty version, the values that could break a
// row or a cell.
const std::vector<ThemeListItem> kItems = {
    {"dark", "Dark", "1.0.0", "built-in"},
    {"a|b", "Bar\nTheme", "", "installed"},
    {"long-identifier", "L", "10.2", "installed"},
};

TEST(ThemeList, JsonIsOneLineOfStringsOnly) {
  std::ostringstream out;
  WriteThemeList(kItems, ReportFormat::kJson, out);
  EXPECT_EQ(out.str(),
            R"([{"id":"dark","name":"Dark","version":"1.0.0","source":"built-in"},)"
            R"({"id":"a|b","name":"Bar\nTheme","version":"","source":"installed"},)"
            R"({"id":"long-identifier","name":"L","version":"10.2","source":"installed"}])"
            "\n");
  out.str("");
  WriteThemeList({}, ReportFormat::kJson, out);
  EXPECT_EQ(out.str(), "[]\n");
}

TEST(ThemeList, MarkdownEscapesCells) {
  std::ostringstream out;
  WriteThemeList(kItems, ReportFormat::kMarkdown, out);
  // A bare bar would start another cell and a line break would end the row, so the first is
  // escaped and the second becomes a space.
  EXPECT_EQ(out.str(),
            "| ID | Name | Version | Source |\n"
            "| --- | --- | --- | --- |\n"
            "| dark | Dark | 1.0.0 | built-in |\n"
            "| a\\|b | Bar Theme |  | installed |\n"
            "| long-identifier | L | 10.2 | installed |\n");
}

TEST(ThemeList, TableColumnsFitTheLongestTextAndRightAlignTheVersion) {
  std::ostringstream out;
  WriteThemeList({{"dark", "Dark", "1.0.0", "built-in"}, {"x", "Ünïcode", "2", "installed"}}, ReportFormat::kTable,
                 out);
  // Widths count characters, not bytes: "Ünïcode" takes seven columns although it is nine bytes
  // long in UTF-8. The last column is padded too, hence the blanks after "Source".
  EXPECT_EQ(out.str(),
            "ID    Name     Version  Source   \n"
            "----  -------  -------  ---------\n"
            "dark  Dark       1.0.0  built-in \n"
            "x     Ünïcode        2  installed\n");
  EXPECT_EQ(FormatThemeRow({"a", "b", "c", "d"}, {2, 2, 3, 2}), "a   b     c  d ");
}

class ThemeCommandTest : public ::testing::Test {
 protected:
  // In the tests below action 0 lists, 1 installs, 2 removes and 3 updates. Both streams are
  // emptied first, so a check sees the output of one call only.
  int Run(int action, std::optional<std::string> target = std::nullopt,
          ReportFormat form = ReportFormat::kTable) {
    options_.command_kind = CommandKind::kTheme;
    options_.theme_action = action;
    options_.theme_target = std::move(target);
    options_.report_format = form;
    out_.str("");
    err_.str("");
    return RunThemeCommand(options_, manager_, themes_.string(), out_, err_);
  }
  // A git repository holding one theme.
  std::string Repository(const std::string& id, const std::string& manifest) {
    fs::path repo = home_.path() / "repos" / id;
    testing::WriteFile(repo / "theme.json", manifest);
    // The commit gets its name and mail address on the command line, because git refuses to commit
    // without an identity and the machine may have none set.
    EXPECT_EQ(testing::Sh("cd '" + repo.string() +
                          "' && git init -q -b main && git add -A && "
                          "git -c user.name=t -c user.email=t@t commit -q -m init"),
              0);
    return repo.string();
  }

  // Members are built in the order they are declared, so home_ must stay ahead of those that take
  // paths from it.
  testing::TempDir home_;
  testing::ScopedDataHome data_home_{home_.path()};
  fs::path themes_ = home_.path() / "scrivette" / "themes";
  ThemeManager manager_{themes_, home_.path() / "scrivette" / "installations"};
  // A member rather than a local: GCC 12 misjudges a local AppOptions's
  // optional texts as maybe uninitialised.
  AppOptions options_;
  std::ostringstream out_, err_;
};

TEST_F(ThemeCommandTest, RefusalsAreOneLineOnStandardError) {
  struct Case {
    int action;
    std::optional<std::string> target;
    std::string message;
  };
  const Case cases[] = {
      {2, "dark", "theme: Built-in theme 'dark' cannot be removed.\n"},
      {2, "nothing-here", "theme: Theme not found: 'nothing-here'.\n"},
      {3, "nothing-here", "theme: Installed theme not found: 'nothing-here'.\n"},
      {1, "  ", "theme: Repository source is empty. (Parameter 'value')\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.action, c.target), 1) << c.message;
    EXPECT_EQ(err_.str(), c.message);
    EXPECT_EQ(out_.str(), "");
  }
  // An unknown action fails without a word on either stream.
  EXPECT_EQ(Run(7), 1);
  EXPECT_EQ(out_.str() + err_.str(), "");
}

TEST_F(ThemeCommandTest, InstallListUpdateRemove) {
  // Without a target all installed themes are updated, and having none is a success.
  EXPECT_EQ(Run(3), 0);
  EXPECT_EQ(out_.str(), "Updated installed themes.\n");

  const std::string source = Repository("sunrise", testing::Manifest("sunrise", testing::Terminal("#fff", "#123") +
                                                                               R"(, "version": "2.1")"));
  EXPECT_EQ(Run(1, source + "/"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Installed theme: " + source + "/\n");

  EXPECT_EQ(Run(0, std::nullopt, ReportFormat::kJson), 0);
  // The installed theme comes last in the list. The next check finds the same position from both
  // ends, so there is exactly one installed entry.
  EXPECT_TRUE(out_.str().ends_with(R"({"id":"sunrise","name":"sunrise theme","version":"2.1","source":"installed"}])"
                                   "\n"))
      << out_.str();
  EXPECT_EQ(out_.str().find(R"("source":"installed")"), out_.str().rfind(R"("source":"installed")"));

  // The id is found ignoring case, while the message repeats the target as it was typed.
  EXPECT_EQ(Run(3, "SUNRISE"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Updated theme: SUNRISE\n");
  EXPECT_EQ(Run(2, "sunrise"), 0) << err_.str();
  EXPECT_EQ(out_.str(), "Removed theme: sunrise\n");
  EXPECT_FALSE(fs::exists(themes_ / "sunrise"));
}

TEST_F(ThemeCommandTest, AnInvalidManifestReachesTheCommandLineLayer) {
  const std::string source = Repository("bad", R"({"schemaVersion": 1, "id": "bad id with blanks"})");
  // Unlike the refusals above, a bad manifest leaves as an exception with nothing printed, so the
  // caller has to catch it.
  EXPECT_THROW(Run(1, source), InvalidDataError);
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace scrivette::admin
