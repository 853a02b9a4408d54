// The job script and the cut at its start marker; scripts outside the
// recording report their output and exit code.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "batch/scripts.h"
#include "common/errors.h"
#include "support/temp_dir.h"

namespace scrivette::batch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Covers the life of a batch script: building its text for a POSIX shell or for Windows, running
// it, and cutting the recording where the capture begins. The built script prints a start marker
// after the setup and before the capture, and the cut searches the recorded events for that same
// marker, so the two must agree on its spelling. Small builders make the jobs and recordings. The
// tests that run scripts use a real shell in a temporary directory, and some depend on real time.
BatchParsedJob Job(std::string setup, std::string capture) {
  BatchParsedJob job;
  job.setup = std::move(setup);
  job.capture = std::move(capture);
  return job;
}

TEST(Scripts, PosixScript) {
  // With set -e a failing setup ends the script before the marker is printed. A capture text
  // without a final newline gets one, and one that has it gets no second: both "ls" and "ls a\n"
  // end in a single newline.
  EXPECT_EQ(BatchScripts::BuildScript(Job("", "ls"), std::nullopt, false),
            "set -e\nprintf '__SCV_CAPTURE_START__\\n'\nprintf '\\033[2J\\033[H'\nls\n");
  // The braces let one redirection catch the output of all setup lines while still running them in
  // the same shell, so a directory change or variable from the setup stays in force for the
  // capture.
  EXPECT_EQ(BatchScripts::BuildScript(Job("mkdir a\n", "ls a\n"), std::string("/tmp/scv-batch-1.log"), false),
            "set -e\n{\nmkdir a\n} > '/tmp/scv-batch-1.log' 2>&1\nprintf '__SCV_CAPTURE_START__\\n'\n"
            "printf '\\033[2J\\033[H'\nls a\n");
  // An empty capture still adds its newline, hence the blank last line.
  EXPECT_EQ(BatchScripts::BuildScript(Job("", ""), std::nullopt, false),
            "set -e\nprintf '__SCV_CAPTURE_START__\\n'\nprintf '\\033[2J\\033[H'\n\n");
}

TEST(Scripts, SetupLogPathIsOneWordForTheShell) {
  // A temporary directory may hold quotes, blanks and dollar signs.
  test::TempDir dir("scv-test-it's $HOME \"x\" ");
  std::string log = (dir.path() / "setup.log").string();
  // The setup's output goes to the log and not to the screen, so "prepared" can reach the result
  // only through the capture's cat. That works only if the quoted path named exactly the file in
  // the working directory.
  std::string script = BatchScripts::BuildScript(Job("echo prepared", "cat setup.log"), log, false);
  ShellResult result = BatchScripts::RunShellScript(script, dir.path().string());
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_NE(result.output.find("prepared"), std::string::npos) << result.output;
  EXPECT_TRUE(fs::exists(log));
}

TEST(Scripts, WindowsScript) {
  // The Windows form is a single line: the lines are trimmed, blank ones dropped and the rest
  // joined with &, so "dir" and "   type a.txt  " become "dir & type a.txt".
  EXPECT_EQ(BatchScripts::BuildScript(Job("", "dir\r\n\r\n   type a.txt  \n"), std::nullopt, true),
            "echo __SCV_CAPTURE_START__ & cls & dir & type a.txt");
  // There is no set -e here, so the group is followed by || exit /b 1, which ends the script
  // before the marker when the group reports failure.
  EXPECT_EQ(BatchScripts::BuildWindowsScript(Job("md a\nmd b", "dir a"), std::string("C:\\t\\s.log")),
            "( md a & md b ) > \"C:\\t\\s.log\" 2>&1 || exit /b 1 & echo __SCV_CAPTURE_START__ & cls & dir a");
}

// The cut must leave the header alone; the width of 80 set here is what the next test looks for
// afterwards.
RecordingSession Recording(std::vector<AsciicastEvent> events) {
  RecordingSession recording(80, 24);
  recording.events = std::move(events);
  return recording;
}

// The first marker, at 1.0, becomes time zero, so 1.5 turns into 0.5 and 1.75 into 0.75. The event
// at 0.9 stands after the marker but would get -0.1, and is held at 0. Text before the marker
// goes, even within the same event, and a clear-screen event is put in front. A later marker is
// ordinary text and stays.
TEST(Scripts, CutAtTheStartMarker) {
  RecordingSession recording = Recording({{0.5, "o", "setup noise"},
                                          {1.0, "o", "tail\r\n__SCV_CAPTURE_START__\r\n\x1b[2J"},
                                          {0.9, "o", "early"},
                                          {1.5, "o", "later __SCV_CAPTURE_START__ kept"},
                                          {1.75, "i", "typed"}});
  ASSERT_TRUE(BatchScripts::TryTrimBeforeMarker(recording));
  EXPECT_EQ(recording.events,
            (std::vector<AsciicastEvent>{{0, "o", "\x1b[2J\x1b[H"},
                                         {0, "o", "\r\n\x1b[2J"},
                                         {0, "o", "early"},
                                         {0.5, "o", "later __SCV_CAPTURE_START__ kept"},
                                         {0.75, "i", "typed"}}));
  EXPECT_EQ(recording.header.width, 80);
}

// Nothing follows the marker in its event, so only the clear-screen event stands at 0, and the
// next one moves from 3 to 1.
TEST(Scripts, MarkerAtTheEndOfItsEventAddsNoEmptyEvent) {
  RecordingSession recording = Recording({{2, "o", "__SCV_CAPTURE_START__"}, {3, "o", "x"}});
  ASSERT_TRUE(BatchScripts::TryTrimBeforeMarker(recording));
  EXPECT_EQ(recording.events, (std::vector<AsciicastEvent>{{0, "o", "\x1b[2J\x1b[H"}, {1, "o", "x"}}));
}

TEST(Scripts, NoMarkerLeavesTheRecordingAlone) {
  // A marker split over two events is not found.
  std::vector<AsciicastEvent> events = {{0, "o", "__SCV_CAPTURE"}, {0.1, "o", "_START__"}};
  // The recording gets a copy, so the original list remains for the comparison. Equality also
  // rules out a clear-screen event added despite the failed search.
  RecordingSession recording = Recording(events);
  EXPECT_FALSE(BatchScripts::TryTrimBeforeMarker(recording));
  EXPECT_EQ(recording.events, events);
}

TEST(Scripts, SplitScriptLines) {
  // Both kinds of line ending are accepted, and a line of blanks counts as empty.
  EXPECT_EQ(BatchScripts::SplitScriptLines("  a \r\n\r\n\tb\n  \nc"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(BatchScripts::SplitScriptLines("\n \n").empty());
}

TEST(Scripts, ShellOutputIsStandardOutputThenStandardError) {
  test::TempDir dir;
  // The error line is written first yet expected last, so the streams are joined one after the
  // other and not in the order of writing. A nonzero exit code is returned, not thrown.
  ShellResult both = BatchScripts::RunShellScript("echo err >&2; echo out; exit 3", dir.path().string());
  EXPECT_EQ(both.output, "out\nerr\n");
  EXPECT_EQ(both.exit_code, 3);
  ShellResult err = BatchScripts::RunShellScript("echo only >&2", dir.path().string());
  EXPECT_EQ(err.output, "only\n");
  ShellResult cwd = BatchScripts::RunShellScript("pwd", dir.path().string());
  // The temporary directory may itself be reached through a link, so its path is resolved before
  // the comparison.
  EXPECT_EQ(cwd.output, fs::canonical(dir.path()).string() + "\n");
}

TEST(Scripts, ALongScriptIsKilledWithItsChildren) {
  test::TempDir dir;
  fs::path marker = dir.path() / "survived";
  auto start = std::chrono::steady_clock::now();
  // The limit of 300 ms passes while the shell is in its 30 second sleep and the background child
  // is still in its 2 second sleep.
  EXPECT_THROW(BatchScripts::RunShellScript("(sleep 2; touch '" + marker.string() + "') & sleep 30",
                                            dir.path().string(), {}, 300ms),
               OperationCanceled);
  // The bound is generous for a slow machine but below 30 seconds, so it still fails if the call
  // waits for the shell to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // Together with the time already spent, this outlasts the child's 2 seconds; a surviving child
  // would have created the file by now.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(marker)) << "the background child was killed with the shell";
}

}  // namespace
}  // namespace scrivette::batch
