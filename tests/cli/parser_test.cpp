// The generic parser on a small tree of its own: token forms, the "--"
// separator, capturing arguments, response files and collected errors.
#include "cli/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace scrivette::cli {
namespace {

// The commands hold pointers to the option members, and results are looked up through the same
// objects, so options and tree must live equally long. GoogleTest builds a new fixture for each
// test, which keeps parses apart.
class ParserTest : public ::testing::Test {
 protected:
  ParserTest() {
    help_.name = "--help";
    help_.arity = ValueArity::kNone;
    help_.recursive = true;
    out_.name = "--out";
    out_.aliases = {"-o"};
    flag_.name = "--flag";
    flag_.arity = ValueArity::kNone;
    many_.name = "--many";
    many_.arity = ValueArity::kMany;
    // With room for 100 values, --many goes on taking words until an option or the "--" separator
    // stops it.
    many_.max_values = 100;
    many_.repeatable = true;
    count_.name = "--count";
    count_.type = ValueType::kInt;
    pick_.name = "--pick";
    pick_.choices = {"alpha", "beta"};
    root_.name = "tool";
    root_.options = {&help_};
    run_ = root_.AddCommand("run", "Runs.");
    run_->options = {&out_, &flag_, &many_, &count_, &pick_};
    Argument words;
    words.name = "words";
    words.max_values = 1000;
    words.capturing = true;
    // The local words is only a template for the argument; results are looked up through the
    // pointer that AddArgument returns.
    words_ = run_->AddArgument(words);
  }

  // The arguments start at the subcommand, without a program name. Help is passed separately
  // although the root also lists it.
  ParseResult P(std::vector<std::string> args) { return Parse(root_, args, &help_, nullptr); }

  Option help_, out_, flag_, many_, count_, pick_;
  Command root_;
  Command* run_;
  const Argument* words_;
};

// The long name and the alias each accept a value after "=" or as the next token, and all four
// forms are read back through out_.
TEST_F(ParserTest, ValueTokenForms) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"run", "--out=a.svg"}, {"run", "--out", "a.svg"}, {"run", "-o", "a.svg"}, {"run", "-o=a.svg"}}) {
    ParseResult r = P(args);
    EXPECT_TRUE(r.errors().empty()) << args[1];
    EXPECT_EQ(r.GetText(out_), "a.svg") << args[1];
  }
}

// After the separator "--out" is an ordinary word, so out_ stays unspecified. The separator itself
// is recorded but is not among the words.
TEST_F(ParserTest, DoubleDashEndsOptionsAndIsRecorded) {
  ParseResult r = P({"run", "--flag", "--", "--out", "x"});
  EXPECT_TRUE(r.errors().empty());
  EXPECT_TRUE(r.GetBool(flag_));
  EXPECT_FALSE(r.IsSpecified(out_));
  EXPECT_EQ(r.GetValues(*words_), (std::vector<std::string>{"--out", "x"}));
  EXPECT_TRUE(r.HasDoubleDash());
}

// The word git starts the capture, so --flag and -o stay in the list untouched, which lets a
// wrapped command keep its own options.
TEST_F(ParserTest, CapturingArgumentTakesLaterOptionsAsWords) {
  ParseResult r = P({"run", "git", "log", "--flag", "-o", "x"});
  EXPECT_TRUE(r.errors().empty());
  EXPECT_FALSE(r.IsSpecified(flag_));
  EXPECT_EQ(r.GetValues(*words_), (std::vector<std::string>{"git", "log", "--flag", "-o", "x"}));
  EXPECT_FALSE(r.HasDoubleDash());
}

// The second --many appends to the first, giving a, b, c. The "--" ends that second run; without
// it cmd would be one more candidate value for --many.
TEST_F(ParserTest, ManyValuesStopAtTheNextOptionAndRepeat) {
  ParseResult r = P({"run", "--many", "a", "b", "--flag", "--many", "c", "--", "cmd"});
  EXPECT_TRUE(r.errors().empty());
  EXPECT_EQ(r.GetList(many_), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(r.GetValues(*words_), (std::vector<std::string>{"cmd"}));
}

// Errors do not follow the command line: the unknown option and the missing value come first, then
// the values that fail their type or choice check, although --count and --pick were given earlier.
TEST_F(ParserTest, AllErrorsOfOneParseAreCollected) {
  ParseResult r = P({"run", "--count", "x", "--pick", "gamma", "--bogus", "--out"});
  ASSERT_EQ(r.errors().size(), 4u);
  EXPECT_EQ(r.errors()[0], "Unrecognized option '--bogus'.");
  EXPECT_EQ(r.errors()[1], "Option '--out' requires a value.");
  EXPECT_EQ(r.errors()[2], "'x' is not a valid integer for --count.");
  EXPECT_EQ(r.errors()[3], "'gamma' is not a valid value for --pick. Allowed values: alpha, beta.");
}

TEST_F(ParserTest, ChoicesIgnoreCase) {
  EXPECT_TRUE(P({"run", "--pick", "BETA"}).errors().empty());
}

// Swapped letters are close enough for a guess, for options and commands alike. The size is
// asserted first, so a wrong count ends the test before an index reads past the list.
TEST_F(ParserTest, TyposGetSuggestions) {
  ParseResult r = P({"run", "--flga"});
  ASSERT_EQ(r.errors().size(), 1u);
  EXPECT_EQ(r.errors()[0], "Unrecognized option '--flga'. Did you mean '--flag'?");
  ParseResult c = P({"rnu"});
  ASSERT_EQ(c.errors().size(), 1u);
  EXPECT_EQ(c.errors()[0], "Unrecognized command or argument 'rnu'. Did you mean 'run'?");
  // Far-off words get no guess.
  EXPECT_EQ(P({"run", "--zzzzzz"}).errors()[0], "Unrecognized option '--zzzzzz'.");
}

// The alias and the long name count as one option, and the message uses the long name whichever
// was typed.
TEST_F(ParserTest, SingleValueOptionGivenTwiceIsAnError) {
  ParseResult r = P({"run", "-o", "a", "--out", "b"});
  ASSERT_EQ(r.errors().size(), 1u);
  EXPECT_EQ(r.errors()[0], "Option '--out' expects a single value but was given 2 times.");
}

TEST_F(ParserTest, HelpClearsErrors) {
  ParseResult r = P({"run", "--bogus", "--help"});
  EXPECT_TRUE(r.help_requested());
  EXPECT_TRUE(r.errors().empty());
}

TEST_F(ParserTest, NegativeNumbersAreValues) {
  ParseResult r = P({"run", "--count", "-3"});
  EXPECT_TRUE(r.errors().empty());
  EXPECT_EQ(r.GetInt(count_), -3);
}

// Adds a scratch directory to the parser tree. The process id in its name keeps test processes
// that run at the same time from deleting each other's files.
class ResponseFileTest : public ParserTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("cli-rsp-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is on disk before a
    // parse opens the file.
    std::ofstream(path) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

// In the file the comment and blank lines vanish and the quotes keep "my file.svg" in one piece.
// The second @ token comes after echo has started the capture, so it remains a literal word.
TEST_F(ResponseFileTest, ExpandsBeforeTheFirstWordOnly) {
  std::string rsp = Write("opts.rsp", "# comment\n--out \"my file.svg\"\n\n--flag\n");
  ParseResult r = P({"run", "@" + rsp, "echo", "@" + rsp});
  EXPECT_TRUE(r.errors().empty());
  EXPECT_EQ(r.GetText(out_), "my file.svg");
  EXPECT_TRUE(r.GetBool(flag_));
  EXPECT_EQ(r.GetValues(*words_), (std::vector<std::string>{"echo", "@" + rsp}));
}

TEST_F(ResponseFileTest, MissingAndCyclicFilesAreErrorsNotHangs) {
  ParseResult missing = P({"run", "@" + (dir_ / "none.rsp").string()});
  ASSERT_EQ(missing.errors().size(), 1u);
  EXPECT_NE(missing.errors()[0].find("Response file not found"), std::string::npos);
  std::string self = (dir_ / "self.rsp").string();
  // The file names itself, so expansion could go on for ever; a limit has to turn it into a single
  // error.
  Write("self.rsp", "@" + self + "\n");
  ParseResult cyclic = P({"run", "@" + self});
  ASSERT_EQ(cyclic.errors().size(), 1u);
  EXPECT_NE(cyclic.errors()[0].find("Too many response files"), std::string::npos);
}

}  // namespace
}  // namespace scrivette::cli
