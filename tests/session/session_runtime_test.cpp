// The runtime's pure parts: the screen text a snapshot carries, the size
// check, and the process lookup behind every liveness test.
#include "session/session_runtime.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/text.h"
#include "session/process_info.h"
#include "theme/theme.h"

namespace scrivette::session {
namespace {

ScreenText TextOf(int width, int height, std::string_view output) {
  TerminalEmulator emulator(width, height, Theme::Dark());
  emulator.Parser().Process(output);
  return SessionRuntime::ReadScreenText(emulator.Buffer());
}

TEST(SessionScreenText, RowsTrimmedAndJoinedUpToTheLastWithText) {
  struct Case {
    const char* output;
    const char* text;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\x1b[3;1Hthird", "\n\nthird"},
      {"  lead  \r\nnext\t", "  lead\nnext"},
      {"a\r\n\r\nb\r\n\r\n", "a\n\nb"},
      // The second half of a wide character is a blank.
      {"\xE4\xB8\xAD\xE6\x96\x87x", "\xE4\xB8\xAD \xE6\x96\x87 x"},
  };
  for (const Case& c : cases) {
    ScreenText text = TextOf(20, 5, c.output);
    EXPECT_EQ(text.text, c.text) << c.output;
    EXPECT_FALSE(text.truncated);
  }
}

TEST(SessionScreenText, CutAtTwoHundredThousandUnitsWithoutSplittingAPair) {
  // 500 x 401 cells of text plus line feeds: well over the cap.
  std::string ascii;
  for (int r = 0; r < 401; ++r) ascii += std::string(500, 'x') + (r < 400 ? "\r\n" : "");
  ScreenText text = TextOf(500, 401, ascii);
  EXPECT_TRUE(text.truncated);
  EXPECT_EQ(text::Utf16Length(text.text), kMaxSnapshotTextUnits);

  // A pair that would straddle the cut is left out whole: 199,999 units of
  // ASCII before it.
  std::string output;
  size_t units = 0;
  int row = 0;
  while (units + 501 <= 199'999) {
    output += std::string(500, 'y') + "\r\n";
    units += 501;
    ++row;
  }
  output += std::string(199'999 - units, 'z');
  output += "\xF0\x9F\x98\x80";  // one character, two UTF-16 units (wide: 2 cells)
  output += "tail";
  ScreenText cut = TextOf(500, 401, output);
  EXPECT_TRUE(cut.truncated);
  EXPECT_EQ(text::Utf16Length(cut.text), 199'999u);
  EXPECT_TRUE(text::IsValidUtf8(cut.text));
}

TEST(SessionDimensions, OneToFiveHundred) {
  EXPECT_EQ(SessionRuntime::ValidateDimension(1, "width"), 1);
  EXPECT_EQ(SessionRuntime::ValidateDimension(500, "height"), 500);
  for (int bad : {0, -1, 501}) {
    try {
      SessionRuntime::ValidateDimension(bad, "width");
      ADD_FAILURE() << bad;
    } catch (const ArgumentError& e) {
      EXPECT_STREQ(e.what(), "Terminal dimensions must be 1-500. (Parameter 'width')");
    }
  }
}

TEST(SessionProcesses, LiveExitedMissingAndReusedIds) {
  auto self = LookUpProcess(getpid());
  ASSERT_TRUE(self);
  EXPECT_FALSE(self->exited);
  auto now = SessionTime::Now();
  // Started before now, and not before the machine booted a day ago.
  EXPECT_LE(self->started_at, now.AddSeconds(1));
  EXPECT_TRUE(IsRecordedProcessAlive(getpid(), self->started_at));
  EXPECT_TRUE(IsRecordedProcessAlive(getpid(), std::nullopt));
  EXPECT_TRUE(IsRecordedProcessAlive(getpid(), self->started_at.AddSeconds(1)));
  // The same id with a start time two seconds off is another process.
  EXPECT_FALSE(IsRecordedProcessAlive(getpid(), self->started_at.AddSeconds(2)));
  EXPECT_FALSE(IsRecordedProcessAlive(getpid(), self->started_at.AddSeconds(-2)));
  EXPECT_FALSE(IsRecordedProcessAlive(0, std::nullopt));

  pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  // A process started just now reads as started now: the boot time is
  // whole seconds and the start a count of clock ticks after it.
  auto child_started = GetProcessStartedAt(child);
  ASSERT_TRUE(child_started);
  auto after_fork = SessionTime::Now();
  EXPECT_GE(child_started->Ticks(), now.Ticks() - 2 * SessionTime::kTicksPerSecond);
  EXPECT_LE(child_started->Ticks(), after_fork.Ticks() + SessionTime::kTicksPerSecond / 10);
  // Not reaped yet: a zombie has exited.
  for (int i = 0; i < 200; ++i) {
    auto status = LookUpProcess(child);
    if (status && status->exited) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto zombie = LookUpProcess(child);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(zombie->exited);
  EXPECT_FALSE(IsRecordedProcessAlive(child, std::nullopt));
  waitpid(child, nullptr, 0);
  EXPECT_FALSE(LookUpProcess(child));
  EXPECT_FALSE(GetProcessStartedAt(child));
}

}  // namespace
}  // namespace scrivette::session
