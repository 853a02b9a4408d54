/*
 * Checks that secrets are masked before log text reaches a sink, and how the log file, the
 * embedded collector and exception texts are laid out. Masking has two stages: literals and
 * scanner findings are masked as merged ranges when automatic masking is on, and the plain
 * patterns are replaced one after another in either mode. The logger tests build a factory in an
 * inner block, log through it, and read the file or collector after the block has ended. The last
 * tests cover nested exception causes and the local timestamp format.
 */
#include "host/logging.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/errors.h"
#include "common/ids.h"
#include "support/temp_dir.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

// Finds every occurrence of a fixed token, as a built-in rule would.
class FakeScanner final : public SecretScanner {
 public:
  explicit FakeScanner(std::string token) : token_(std::move(token)) {}
  // Appends to findings, leaves existing entries alone and returns only the number added. Each
  // finding is a byte range whose end is exclusive.
  std::size_t Scan(std::string_view text, std::vector<VadorAvazaFinding>& findings,
                   VadorAvazaScanMode) const override {
    size_t added = 0;
    // The search resumes one byte after the last hit, not after its end, so overlapping hits are
    // reported too: token "aa" in "aaa" gives 0 to 2 and 1 to 3.
    for (size_t pos = text.find(token_); pos != std::string_view::npos;
         pos = text.find(token_, pos + 1)) {
      findings.push_back({"fake-rule", pos, pos + token_.size()});
      ++added;
    }
    return added;
  }

 private:
  std::string token_;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("host-log-") {}
};

TEST(ApplyPatterns, ReplacesEveryOccurrenceInListOrder) {
  struct Case {
    std::string message;
    std::vector<std::string> patterns;
    std::string expected;
  };
  // Each pattern works on the text the previous one left behind. After "abc" has turned "abcdef"
  // into "***def", the longer pattern no longer matches. An empty pattern is skipped.
  const Case cases[] = {
      {"pw=hunter2 again hunter2", {"hunter2"}, "pw=******* again *******"},
      // The shorter pattern first leaves the longer one's tail visible.
      {"key abcdef", {"abc", "abcdef"}, "key ***def"},
      {"key abcdef", {"abcdef", "abc"}, "key ******"},
      {"nothing here", {"", "zzz"}, "nothing here"},
      // One asterisk per UTF-16 unit: é is one unit, the emoji two.
      {"x caf\xC3\xA9 y", {"caf\xC3\xA9"}, "x **** y"},
      {"a\xF0\x9F\x98\x80" "b", {"\xF0\x9F\x98\x80"}, "a**b"},
      // Non-overlapping, left to right.
      {"aaaa", {"aa"}, "****"},
      {"aaa", {"aa"}, "**a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ApplyPatterns(c.message, c.patterns), c.expected) << c.message;
  }
}

// ApplyPatterns alone would leave "***def" for the first order. The literals match at bytes 4 to 7
// and 4 to 10, and masking their union gives six asterisks whichever comes first.
TEST(MaskMessage, AutomaticMaskingCoversLiteralsInEitherOrder) {
  for (auto patterns : {std::vector<std::string>{"abc", "abcdef"},
                        std::vector<std::string>{"abcdef", "abc"}}) {
    auto literals = CreateLiterals(patterns);
    EXPECT_EQ(MaskMessage("key abcdef", nullptr, literals, true, patterns), "key ******");
  }
}

// With automatic masking off the scanner is ignored although one is passed in, while the listed
// pattern is still replaced.
TEST(MaskMessage, ScannerFindingsOnlyWithAutomaticMasking) {
  FakeScanner scanner("AKIASECRET");
  std::vector<std::string> patterns = {"hunter2"};
  auto literals = CreateLiterals(patterns);
  const std::string message = "id AKIASECRET pw hunter2";
  EXPECT_EQ(MaskMessage(message, &scanner, literals, true, patterns),
            "id ********** pw *******");
  EXPECT_EQ(MaskMessage(message, &scanner, literals, false, patterns),
            "id AKIASECRET pw *******");
}

TEST(MaskMessage, OverlappingFindingsMaskTheirUnionWithoutSplittingCharacters) {
  // The literal is split before the c because c is a hex digit and would otherwise be read as part
  // of the escape.
  FakeScanner scanner("b\xC3\xA9" "c");  // "béc"
  std::vector<std::string> patterns = {"abé"};
  // In bytes the findings are 0 to 4 and 1 to 5, because é takes two bytes. The mask is counted in
  // UTF-16 units, so the five bytes become four asterisks.
  auto literals = CreateLiterals(patterns);
  // Findings "abé" at 0 and "béc" at 1 overlap; the union "abéc" is 4 units.
  EXPECT_EQ(MaskMessage("abécd", &scanner, literals, true, patterns), "****d");
}

// The number in a rule id is the position in the list as given, so "second" stays mask-1 although
// it is the first literal produced.
TEST(CreateLiterals, EmptyStringsAreSkippedButCounted) {
  auto literals = CreateLiterals({"", "second", "third"});
  ASSERT_EQ(literals.size(), 2u);
  EXPECT_EQ(literals[0].rule_id, "mask-1");
  EXPECT_EQ(literals[0].value, "second");
  EXPECT_EQ(literals[1].rule_id, "mask-2");
}

TEST(ResolveVerboseLogPath, GivenPathOrTimestampedDefault) {
  EXPECT_EQ(ResolveVerboseLogPath(std::string("my.log")), "my.log");
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March and prints as 03. An isdst of
  // -1 lets mktime work out daylight saving, so the local time comes back unchanged in the
  // machine's own zone.
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(ResolveVerboseLogPath(std::nullopt, when), "scrivette_20250304050607.log");
  // A path of only blanks counts as not given.
  EXPECT_EQ(ResolveVerboseLogPath(std::string("  "), when), "scrivette_20250304050607.log");
}

TEST(LoggerFactory, VerboseFileLinesHaveTimePrefixAndMaskedText) {
  TempDir dir;
  // The directory "sub" does not exist yet, so the factory has to create it.
  fs::path log = dir.path() / "sub" / "v.log";
  {
    // The logger and factory go out of scope before the log is read, so the test does not depend
    // on when lines are flushed.
    auto factory = CreateLoggerFactory(true, log.string(), nullptr, true, {"hunter2"});
    auto logger = factory->CreateLogger("Scrivette.Program");
    // Braces inside an argument are not formatted a second time, and masking applies to the
    // finished message.
    logger->debug("password is hunter2 {}", "and {braces}");
    // The callable's text is logged as it stands. Treated as a format string, its braces would be
    // an error.
    LogDebug(logger, [] { return std::string("plain {not a format}"); });
  }
  std::string content = ReadAll(log);
  EXPECT_EQ(content.find("hunter2"), std::string::npos);
  std::regex line_re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] (.*))");
  std::istringstream lines(content);
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) {
    std::smatch m;
    // The whole line must match, so a line without the time prefix fails here. The match points
    // into line, so the message is copied out before the next getline overwrites it.
    ASSERT_TRUE(std::regex_match(line, m, line_re)) << line;
    messages.push_back(m[1]);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"password is ******* and {braces}",
                                                "plain {not a format}"}));
}

TEST(LoggerFactory, VerboseFileIsTruncatedAtCreation) {
  TempDir dir;
  fs::path log = dir.path() / "v.log";
  // The temporary stream closes at the end of this statement, so the old content is on disk before
  // the factory opens the file.
  std::ofstream(log) << "old content\n";
  {
    auto factory = CreateLoggerFactory(true, log.string(), nullptr, false, {});
    factory->CreateLogger("x")->debug("new");
  }
  std::string content = ReadAll(log);
  EXPECT_EQ(content.find("old content"), std::string::npos);
  EXPECT_NE(content.find("] new\n"), std::string::npos);
}

TEST(LoggerFactory, OffWithoutVerboseOrCollector) {
  TempDir dir;
  auto cwd = fs::current_path();
  // The default log name is relative, so a stray log file would land in the working directory.
  // Running in an empty directory lets the final check show that none was created. The working
  // directory belongs to the whole process and is put back afterwards.
  fs::current_path(dir.path());
  {
    auto factory = CreateLoggerFactory(false, std::nullopt, nullptr, true, {});
    auto logger = factory->CreateLogger("Scrivette.Program");
    EXPECT_FALSE(factory->IsEnabled());
    EXPECT_FALSE(logger->should_log(spdlog::level::critical));
    bool formatted = false;
    // With logging off the callable is not run, so building a costly message inside it costs
    // nothing.
    LogDebug(logger, [&] {
      formatted = true;
      return std::string("x");
    });
    EXPECT_FALSE(formatted);
  }
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(LoggerFactory, UnwritableLogPathFails) {
  TempDir dir;
  // A regular file stands where the log's parent directory should be, so the path cannot be
  // created or opened, whatever the user's permissions.
  fs::path blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  EXPECT_THROW(CreateLoggerFactory(true, (blocker / "v.log").string(), nullptr, true, {}),
               IoError);
}

TEST(EmbeddedLogCollector, LinesCarryRoundTripTimeAndLevelName) {
  auto collector = std::make_shared<EmbeddedLogCollector>();
  {
    // A collector is enough to turn logging on without a verbose file. It takes debug and above,
    // so the trace line is dropped and two lines remain.
    auto factory = CreateLoggerFactory(false, std::nullopt, collector, true, {"s3cret"});
    auto logger = factory->CreateLogger("Scrivette.Program");
    logger->trace("trace is never collected");
    logger->debug("token s3cret");
    logger->error("failed");
  }
  auto lines = collector->Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::regex re(
      R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{7}[+-]\d\d:\d\d\] \[(\w+)\] (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  EXPECT_EQ(m[1], "Debug");
  EXPECT_EQ(m[2], "token ******");
  ASSERT_TRUE(std::regex_match(lines[1], m, re)) << lines[1];
  EXPECT_EQ(m[1], "Error");

  // The Base64 text decodes to the collected lines in order, each ended by a newline, including
  // the last.
  auto decoded = base64::Decode(collector->GetBase64());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_EQ(EmbeddedLogCollector().GetBase64(), "");
}

TEST(LoggerFactory, AttachedFailureIsPartOfTheMaskedMessageInBothSinks) {
  TempDir dir;
  fs::path log = dir.path() / "v.log";
  auto collector = std::make_shared<EmbeddedLogCollector>();
  {
    // Automatic masking is off here, yet the pattern is still replaced in both the message and the
    // exception's text.
    auto factory = CreateLoggerFactory(true, log.string(), collector, false, {"hunter2"});
    auto logger = factory->CreateLogger("Scrivette.Program");
    LogWithException(logger, spdlog::level::err, "Unhandled exception occurred: boom hunter2",
                     InvalidOperationError("bad hunter2 state"));
  }
  std::string file = ReadAll(log);
  EXPECT_NE(file.find("Unhandled exception occurred: boom *******\n"
                      "scrivette::InvalidOperationError: bad ******* state\n"),
            std::string::npos)
      << file;
  // Message and exception form one entry even though a newline separates them, so a collected
  // entry may span several text lines.
  auto lines = collector->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Error] Unhandled exception occurred: boom *******\n"
                          "scrivette::InvalidOperationError: bad ******* state"),
            std::string::npos);
}

// A failure raised with a cause hid the cause: "Failed while feeding
// frames to ffmpeg." without the renderer's own message.
TEST(NestedCauses, EveryCauseIsShownInnermostLast) {
  // Builds a chain of three failures from the inside out. throw_with_nested captures the exception
  // being handled, so each call has to sit inside a catch block.
  std::exception_ptr failure;
  try {
    try {
      try {
        throw InvalidOperationError("rastrel could not parse the SVG.");
      } catch (...) {
        std::throw_with_nested(IoError("frame 3 failed"));
      }
    } catch (...) {
      std::throw_with_nested(InvalidOperationError("Failed while feeding frames to ffmpeg."));
    }
  } catch (...) {
    // The exception_ptr keeps the whole chain alive after the handler ends.
    failure = std::current_exception();
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // Lists the causes only; the outermost message is left out because FailureMessageWithCauses
    // puts it first itself.
    EXPECT_EQ(NestedCauses(e),
              (std::vector<std::string>{"frame 3 failed", "rastrel could not parse the SVG."}));
    EXPECT_EQ(FailureMessageWithCauses(e),
              "Failed while feeding frames to ffmpeg.\n"
              "Caused by: frame 3 failed\n"
              "Caused by: rastrel could not parse the SVG.");
    // throw_with_nested throws a type derived from both the given exception and nested_exception,
    // yet the description must show the name of the class that was passed in.
    EXPECT_EQ(DescribeException(e),
              "scrivette::InvalidOperationError: Failed while feeding frames to ffmpeg.\n"
              " ---> scrivette::IoError: frame 3 failed\n"
              " ---> scrivette::InvalidOperationError: rastrel could not parse the SVG.");
  }
  // An exception thrown without a cause has no nested part, so the list is empty and no "Caused
  // by" line is added.
  const IoError plain("no cause");
  EXPECT_TRUE(NestedCauses(plain).empty());
  EXPECT_EQ(FailureMessageWithCauses(plain), "no cause");
}

TEST(FormatRoundTripLocal, SevenDigitFractionAndOffset) {
  // The 123456 microseconds are padded to seven digits, giving .1234560. Date, hour and offset
  // depend on the machine's zone, so the pattern fixes only their shape.
  auto t = std::chrono::system_clock::from_time_t(1741064767) + std::chrono::microseconds(123456);
  std::string text = FormatRoundTripLocal(t);
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.1234560[+-]\d\d:\d\d)")))
      << text;
}

}  // namespace
}  // namespace scrivette::host
