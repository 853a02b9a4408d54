/*
 * Checks what a run takes from its surroundings and how it puts them back: environment variables,
 * terminal size, user, PATH, folders, embedded text and output formats. Much of this is state of
 * the whole process, such as PATH, the current directory and standard output, so each test that
 * changes it saves the old value first and restores it. EnvGuard does this for variables, and
 * guards in one scope unwind in reverse order. The format tests at the end are pure functions
 * checked against tables.
 */
#include "host/environment.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/ids.h"
#include "support/temp_dir.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("host-env-") {}
};

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// Sets (or unsets) a variable for one test and puts it back afterwards.
class EnvGuard {
 public:
  // The old value is read in the initializer list, before the body overwrites it; reading it any
  // later would save the new value.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name), old_(Env(name)) {
    Set(value);
  }
  ~EnvGuard() { Set(old_); }

 private:
  // An absent value unsets the variable, which is not the same as setting it to an empty string.
  // The PATH tests below need both states.
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  // Only the pointer is kept, so the name has to outlive the guard. String literals do.
  const char* name_;
  std::optional<std::string> old_;
};

void MakeExecutable(const fs::path& path) {
  // The parent folder is made first because opening a stream does not create folders, and a failed
  // open would go unnoticed here.
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

AppOptions OptionsWithCommand(std::optional<std::string> command) {
  AppOptions options;
  options.command = std::move(command);
  return options;
}

TEST(EnvironmentOverrides, AppliedForACommandAndRestoredAfterwards) {
  // The three guards fix a known start that differs from every override, so both the change and
  // the restoration can be seen whatever the caller's environment holds.
  EnvGuard term("TERM", "dumb");
  EnvGuard colorterm("COLORTERM", std::nullopt);
  EnvGuard force("FORCE_COLOR", std::nullopt);
  auto collector = std::make_shared<EmbeddedLogCollector>();
  auto factory = CreateLoggerFactory(false, std::nullopt, collector, false, {});
  {
    auto scope =
        ApplyProcessEnvironmentOverrides(OptionsWithCommand("ls"), factory->CreateLogger("t"));
    EXPECT_EQ(Env("TERM"), "xterm-256color");
    EXPECT_EQ(Env("COLORTERM"), "truecolor");
    EXPECT_EQ(Env("FORCE_COLOR"), "3");
  }
  EXPECT_EQ(Env("TERM"), "dumb");
  EXPECT_EQ(Env("COLORTERM"), std::nullopt);
  EXPECT_EQ(Env("FORCE_COLOR"), std::nullopt);
  // Read after the scope has closed, because the second line is logged only on restoration.
  auto lines = collector->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Applying color-related environment overrides."), std::string::npos);
  EXPECT_NE(lines[1].find("Restored temporary environment variable overrides."),
            std::string::npos);
}

TEST(EnvironmentOverrides, NothingTouchedWithoutCommandOrWithNoColorEnv) {
  EnvGuard term("TERM", "dumb");
  AppOptions no_color = OptionsWithCommand("ls");
  no_color.no_color_env = true;
  // Three ways to get no overrides: no command, a command of blanks only, and a real command with
  // no_color_env set.
  for (const AppOptions& options : {OptionsWithCommand(std::nullopt),
                                    OptionsWithCommand("   "), no_color}) {
    auto collector = std::make_shared<EmbeddedLogCollector>();
    auto factory = CreateLoggerFactory(false, std::nullopt, collector, false, {});
    auto scope = ApplyProcessEnvironmentOverrides(options, factory->CreateLogger("t"));
    EXPECT_TRUE(scope->empty());
    EXPECT_EQ(Env("TERM"), "dumb");
    // Disposing by hand before reading the log shows that the restoration line is written even
    // when the scope is empty, and that it is then the only line.
    scope->Dispose();
    auto lines = collector->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Restored temporary environment variable overrides."),
              std::string::npos);
  }
}

TEST(EnvironmentVariableScope, SecondApplyKeepsTheFirstOriginal) {
  EnvGuard guard("SCRIVETTE_TEST_VAR", "before");
  {
    EnvironmentVariableScope scope;
    scope.Apply("SCRIVETTE_TEST_VAR", "one");
    // The second Apply must not record "one" as the original, or disposal would bring back "one"
    // instead of "before".
    scope.Apply("SCRIVETTE_TEST_VAR", "two");
    EXPECT_EQ(Env("SCRIVETTE_TEST_VAR"), "two");
    scope.Dispose();
    EXPECT_EQ(Env("SCRIVETTE_TEST_VAR"), "before");
    // Changed between the explicit disposal and the destructor. If the destructor restored again,
    // this value would be lost.
    setenv("SCRIVETTE_TEST_VAR", "changed later", 1);
  }
  // A second disposal (the destructor) restores nothing again.
  EXPECT_EQ(Env("SCRIVETTE_TEST_VAR"), "changed later");
}

TEST(ResolveSize, ExplicitThenAutomaticQueryThenFallback) {
  // A query returns a success flag and a size; the size counts only when the flag is true.
  SizeQuery found = [] { return std::pair{true, 132}; };
  SizeQuery missing = [] { return std::pair{false, 0}; };
  struct Case {
    std::optional<int> explicit_value;
    bool automatic;
    const SizeQuery* query;
    int expected;
  };
  // The explicit 40 beats a query that would give 132. The last row shows that with automatic
  // sizing off even a successful query is ignored, and the fallback of 100 is used.
  const Case cases[] = {
      {40, true, &found, 40},  {std::nullopt, true, &found, 132},
      {std::nullopt, true, &missing, 100}, {std::nullopt, false, &found, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ResolveSize(c.explicit_value, c.automatic, *c.query, 100), c.expected);
}

TEST(ConsoleSize, ReadFromTheTerminalOnStandardOutput) {
  // A pseudo-terminal gives the test a terminal whose size it controls. O_NOCTTY keeps it from
  // becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  winsize size{};
  size.ws_col = 123;
  size.ws_row = 45;
  ASSERT_EQ(ioctl(slave, TIOCSWINSZ, &size), 0);

  // Text still buffered for the real standard output is flushed first; otherwise it could end up
  // in the pseudo-terminal.
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(slave, STDOUT_FILENO);
  auto width = TryGetConsoleWidth();
  auto height = TryGetConsoleHeight();
  // A terminal may report zero columns when its size was never set. That has to count as not
  // found, not as a width of 0.
  size.ws_col = 0;
  ioctl(slave, TIOCSWINSZ, &size);
  auto zero_width = TryGetConsoleWidth();
  // A pipe is no terminal.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  dup2(fds[1], STDOUT_FILENO);
  auto piped = TryGetConsoleHeight();
  // Standard output is put back before the expectations run, so that their failure messages reach
  // the real output.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fds[0]);
  close(fds[1]);
  close(slave);
  close(master);

  EXPECT_EQ(width, std::pair(true, 123));
  EXPECT_EQ(height, std::pair(true, 45));
  EXPECT_EQ(zero_width, std::pair(false, 0));
  EXPECT_EQ(piped, std::pair(false, 0));
}

TEST(DefaultPrompt, FollowsTheEffectiveUser) {
  EXPECT_EQ(GetEffectiveUserId(), static_cast<int>(geteuid()));
  EXPECT_EQ(GetDefaultPrompt(), geteuid() == 0 ? "#" : "$");
}

TEST(FindExecutableInPath, SkipsEmptyPiecesAndNonExecutables) {
  TempDir dir;
  fs::path a = dir.path() / "a", b = dir.path() / "b";
  fs::create_directories(a);
  std::ofstream(a / "tool") << "not executable";
  MakeExecutable(b / "tool");
  // The search path begins with empty pieces and has another between the two folders. The file in
  // a has the right name but no execute permission, so the search must go on to b.
  EnvGuard path("PATH", "::" + a.string() + "::" + b.string());
  EXPECT_EQ(FindExecutableInPath("tool"), (b / "tool").string());
  EXPECT_EQ(FindExecutableInPath("missing"), std::nullopt);
  EXPECT_EQ(FindExecutableInPath(""), std::nullopt);
  {
    EnvGuard empty("PATH", "");
    EXPECT_EQ(FindExecutableInPath("tool"), std::nullopt);
  }
  {
    EnvGuard unset("PATH", std::nullopt);
    EXPECT_EQ(FindExecutableInPath("tool"), std::nullopt);
  }
}

TEST(FindExecutableInPath, NeverTheCurrentDirectory) {
  TempDir dir;
  MakeExecutable(dir.path() / "tool");
  // The old directory is restored before the expectation and before TempDir removes the folder the
  // process is standing in.
  auto cwd = fs::current_path();
  fs::current_path(dir.path());
  // An empty piece in PATH traditionally means the current directory, and "." names it outright.
  // Neither may find the tool that lies there.
  EnvGuard path("PATH", ":.:");
  auto found = FindExecutableInPath("tool");
  fs::current_path(cwd);
  EXPECT_EQ(found, std::nullopt);
}

TEST(FindFfmpegExecutable, AssetSubfolderThenAssetDirectoryThenPathThenBareName) {
  TempDir dir;
  fs::path assets = dir.path() / "assets", bin = dir.path() / "bin";
  MakeExecutable(bin / "ffmpeg");
  EnvGuard path("PATH", bin.string());
  // The asset folder holds nothing yet, so PATH supplies the result. Once assets/ffmpeg/ffmpeg
  // exists, it wins over the same PATH.
  EXPECT_EQ(FindFfmpegExecutable({assets}), (bin / "ffmpeg").string());
  MakeExecutable(assets / "ffmpeg" / "ffmpeg");
  EXPECT_EQ(FindFfmpegExecutable({assets}), (assets / "ffmpeg" / "ffmpeg").string());
  {
    EnvGuard none("PATH", "");
    // With nothing found, the bare name comes back instead of an error, so a result is no proof
    // that the program exists.
    EXPECT_EQ(FindFfmpegExecutable({dir.path() / "elsewhere"}), "ffmpeg");
  }
}

TEST(EnsureDirectory, CreatesMissingParentsOfTheFile) {
  TempDir dir;
  fs::path file = dir.path() / "x" / "y" / "out.svg";
  EnsureDirectory(file.string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "x" / "y"));
  EnsureDirectory(file.string());  // existing is fine
  // A regular file in the middle of the path makes creating folders below it impossible, and this
  // must surface as IoError.
  std::ofstream(dir.path() / "blocker") << "x";
  EXPECT_THROW(EnsureDirectory((dir.path() / "blocker" / "z" / "f.svg").string()), IoError);
}

TEST(LoadEmbeddedText, ExactNameAndByteOrderMark) {
  // The first text starts with the UTF-8 byte order mark, which is stripped on loading.
  const EmbeddedResource resources[] = {
      {"scrivette.live.html", "\xEF\xBB\xBF<html>"},
      {"other.txt", "plain"},
  };
  EXPECT_EQ(LoadEmbeddedText(resources, "scrivette.live.html"), "<html>");
  EXPECT_EQ(LoadEmbeddedText(resources, "other.txt"), "plain");
  try {
    // Names are matched with case, and the error quotes the name as it was asked for.
    LoadEmbeddedText(resources, "OTHER.TXT");
    FAIL() << "expected a failure";
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "Embedded resource 'OTHER.TXT' was not found.");
  }
}

TEST(OutputFormats, VideoInteractiveAndFfmpegNeeds) {
  for (auto word : {"mp4", "MP4", "webm", "avi", "mov", "mkv", "ogv", "flv", "ts", "wmv", "m4v",
                    "gif"})
    EXPECT_TRUE(IsVideoFormat(word)) << word;
  // The word is compared without regard to case but must come without its dot, so ".mp4" is no
  // match.
  for (auto word : {"png", "svg", "", "mpeg", ".mp4"}) EXPECT_FALSE(IsVideoFormat(word)) << word;

  // A path without an extension counts as svg, which is why plain "demo" is interactive.
  EXPECT_TRUE(IsInteractiveRecordingFormat("demo"));
  EXPECT_TRUE(IsInteractiveRecordingFormat("demo.SVG"));
  EXPECT_TRUE(IsInteractiveRecordingFormat("demo.mp4"));
  EXPECT_FALSE(IsInteractiveRecordingFormat("demo.png"));

  AppOptions implicit;
  AppOptions video;
  video.is_mode_explicit = true;
  video.mode = OutputMode::kVideo;
  AppOptions image;
  image.is_mode_explicit = true;
  image.mode = OutputMode::kImage;
  // For png the explicit mode decides: only video needs ffmpeg. The formats further down need it
  // without any explicit mode, and gif needs it even in image mode.
  EXPECT_FALSE(RequiresFfmpeg(implicit, "png"));
  EXPECT_TRUE(RequiresFfmpeg(video, "png"));
  EXPECT_FALSE(RequiresFfmpeg(image, "png"));
  for (auto word : {"jpg", "webp", "svg"}) EXPECT_TRUE(RequiresFfmpeg(implicit, word)) << word;
  EXPECT_TRUE(RequiresFfmpeg(image, "gif"));
}

TEST(OutputFormats, FormatWordOfAPath) {
  struct Case {
    const char* path;
    const char* extension;
    const char* format;
  };
  // Only a dot in the last path component counts, so "dir.v1/out" has no extension, and the last
  // dot is the one that splits "x..GIF". An empty extension, also after a trailing dot, falls back
  // to svg.
  const Case cases[] = {
      {"shot", "", "svg"},          {"out.PNG", "png", "png"},
      {"dir.v1/out", "", "svg"},    {"a/b.svg", "svg", "svg"},
      {"x..GIF", "gif", "gif"},     {"trailing.", "", "svg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtensionWord(c.path), c.extension) << c.path;
    EXPECT_EQ(FormatWord(c.path), c.format) << c.path;
  }
}

}  // namespace
}  // namespace scrivette::host
