// Completion scripts: the generated scripts are valid for their shells, and
// bash completes through its real completion machinery.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cli/scrivette_command_line.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;

// Runs generated completion scripts through real shells where it can and searches their text
// otherwise. The fixture builds the command tree once per test, generates and normalizes a script,
// writes it to a temporary directory and lets a child shell load it. Bash is driven by setting its
// completion variables by hand, fish by its own query command. The zsh, pwsh and nushell scripts
// are checked for expected fragments, and the last test feeds the normalizer small strings
// directly.
struct ShellRun {
  int status;
  std::string output;
};

ShellRun RunShell(const std::string& command) {
  // The -1 makes a failed popen differ from the 0 that callers take as success.
  ShellRun run{-1, ""};
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
  // pclose returns a wait status, not a plain exit code, so compare it only with 0 unless it is
  // decoded first.
  run.status = pclose(pipe);
  return run;
}

class CompletionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    command_line_ = ScrivetteCommandLine::Create([](AppOptions&, const cli::ParseResult&, cli::Invocation&) { return 0; });
    // The process id keeps test processes that run at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("cli-completions-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Script(const std::string& shell) {
    return ScrivetteCommandLine::NormalizeGeneratedCompletionScript(
        shell, ScrivetteCommandLine::GenerateCompletionScript(command_line_->root(), shell));
  }
  std::string WriteScript(const std::string& shell) {
    auto path = dir_ / ("completion." + shell);
    // The temporary stream closes at the end of this statement, so the script is fully on disk
    // before a shell reads it.
    std::ofstream(path) << Script(shell);
    return path.string();
  }
  // Completes the words of `line` (the last one being completed) with the
  // bash script and returns COMPREPLY, one entry per line.
  std::string BashComplete(const std::string& words) {
    std::string script = WriteScript("bash");
    // The words are pasted in as bash source, so quotes inside them follow bash rules. "scrivette
    // cap" gives two words and COMP_CWORD 1. The count check matters because printf without
    // arguments would still print an empty line, and no candidates must come back as "".
    std::string program =
        "source '" + script + "'; COMP_WORDS=(" + words +
        "); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); _scrivette; if ((${#COMPREPLY[@]})); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi";
    // Going through a file spares the program a second round of quoting by the shell that popen
    // starts.
    auto path = dir_ / "complete.sh";
    std::ofstream(path) << program;
    auto run = RunShell("bash '" + path.string() + "'");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  }

  std::unique_ptr<ScrivetteCommandLine> command_line_;
  fs::path dir_;
};

TEST_F(CompletionsTest, ScriptsPassTheirShellsSyntaxCheck) {
  for (const char* check : {"bash -n", "zsh -n", "fish -n"}) {
    // The shell's name is the text before the space, so "bash -n" gives "bash". With -n the shell
    // parses the script without running it.
    std::string shell = std::string(check).substr(0, std::string(check).find(' '));
    if (RunShell("command -v " + shell).status != 0) GTEST_SKIP() << shell << " is not installed";
    auto run = RunShell(std::string(check) + " '" + WriteScript(shell) + "'");
    EXPECT_EQ(run.status, 0) << shell << ":\n" << run.output;
  }
}

TEST_F(CompletionsTest, BashOffersCommandsOptionsAndValues) {
  EXPECT_EQ(BashComplete("scrivette cap"), "capture\n");
  std::string options = BashComplete("scrivette capture --wi");
  // The newline in the search text stops a longer option that merely begins with --width from
  // matching.
  EXPECT_NE(options.find("--width\n"), std::string::npos) << options;
  EXPECT_NE(options.find("--with-command\n"), std::string::npos) << options;
  EXPECT_EQ(BashComplete("scrivette capture --format we"), "webp\nwebm\n");
  EXPECT_EQ(BashComplete("scrivette theme l"), "list\n");
  EXPECT_EQ(BashComplete("scrivette completions script z"), "zsh\n");
  // The short alias that the fix adds to the word list.
  EXPECT_EQ(BashComplete("scrivette capture -o"), "-o\n");
  // Hidden commands and options are never offered.
  EXPECT_EQ(BashComplete("scrivette session ho"), "");
  EXPECT_EQ(BashComplete("scrivette capture --legacy"), "");
}

TEST_F(CompletionsTest, BashCompletesFilesAfterFileOptions) {
  std::ofstream(dir_ / "sample-file.svg") << "x";
  // Four words put COMP_CWORD at 3, with --out just before it, which selects the file branch that
  // normalization adds.
  std::string listed = BashComplete("scrivette capture --out '" + (dir_ / "sample-").string() + "'");
  EXPECT_EQ(listed, (dir_ / "sample-file.svg").string() + "\n");
}

TEST_F(CompletionsTest, ZshAndFishCarryTheOptions) {
  std::string zsh = Script("zsh");
  EXPECT_NE(zsh.find("'*--background=[Desktop background color or image. Can be specified twice for a gradient.]: :_files'"),
            std::string::npos);
  EXPECT_NE(zsh.find("'--format=[Output format (svg, png, jpg, webp, gif, mp4, webm); overrides the -o extension.]: :(svg png jpg jpeg webp gif mp4 webm)'"),
            std::string::npos);
  std::string fish = Script("fish");
  EXPECT_NE(fish.find("-l width -s w -r -d 'Terminal width in characters.'"), std::string::npos);
  std::string pwsh = Script("pwsh");
  EXPECT_NE(pwsh.find("Register-ArgumentCompleter -Native -CommandName 'scrivette'"), std::string::npos);
  std::string nu = Script("nushell");
  EXPECT_NE(nu.find("export extern \"scrivette capture\" ["), std::string::npos);
  EXPECT_NE(nu.find("  --out(-o): string  # Output file path."), std::string::npos);
}

TEST_F(CompletionsTest, FishCompletesThroughItsOwnMachinery) {
  if (RunShell("command -v fish").status != 0) GTEST_SKIP() << "fish is not installed";
  std::string script = WriteScript("fish");
  auto complete = [&](const std::string& line) {
    // The outer double quotes are consumed by sh and the single ones by fish, so a line passed in
    // must contain neither.
    auto run = RunShell("fish -c \"source '" + script + "'; complete -C '" + line + "'\"");
    EXPECT_EQ(run.status, 0) << run.output;
    return run.output;
  };
  EXPECT_EQ(complete("scrivette cap"), "capture\tCapture terminal output as SVG.\n");
  EXPECT_EQ(complete("scrivette theme l"), "list\tList installed themes.\n");
  // The trailing space makes an empty word the one being completed, so the full value list is
  // offered.
  std::string values = complete("scrivette status --format ");
  EXPECT_EQ(values, "json\tOutput format.\nmarkdown\tOutput format.\ntable\tOutput format.\n");
  EXPECT_EQ(complete("scrivette session ho"), "");
}

TEST(CompletionFixesTest, NormalizesLineEndsAndFixesBashAndZsh) {
  EXPECT_EQ(ScrivetteCommandLine::NormalizeGeneratedCompletionScript("fish", "a\r\nb\r\n--out x"), "a\nb\n--out x");
  // Two case blocks are given because both must receive the file branch, not just the first. The
  // line ends are mixed on purpose.
  std::string bash = ScrivetteCommandLine::NormalizeGeneratedCompletionScript(
      "bash", "opts=\"--out --x\"\r\ncase $prev in\nesac\ncase $prev in\nesac\n");
  const std::string fix =
      "case $prev in\n    --out|-o|--background|--verbose)\n        COMPREPLY=( $(compgen -f -- \"$cur\") )\n        "
      "return\n    ;;\nesac\n";
  EXPECT_EQ(bash, "opts=\"--out -o --x\"\n" + fix + fix);
  std::string zsh_spec = "'*--background=[Desktop background color or image. Can be specified twice for a gradient.]: : '";
  EXPECT_EQ(ScrivetteCommandLine::NormalizeGeneratedCompletionScript("zsh", zsh_spec),
            "'*--background=[Desktop background color or image. Can be specified twice for a gradient.]: :_files'");
  // Other shells only get their line ends fixed.
  EXPECT_EQ(ScrivetteCommandLine::NormalizeGeneratedCompletionScript("nushell", zsh_spec), zsh_spec);
}

}  // namespace
}  // namespace scrivette
