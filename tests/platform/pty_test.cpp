/*
 * Runs real child processes, mostly short /bin/sh scripts, on pseudo-terminals and checks what
 * comes back through PtyProcess. A typical test builds options with ShellOptions, spawns, drains
 * the output with ReadAll or ReadUntil, and only then asks for the exit code. Descriptor counts,
 * waitpid and /proc show what is left behind after Dispose or a failed start.
 */
#include "platform/pty.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "platform/terminal_mode.h"

namespace scrivette::platform {
namespace {

using namespace std::chrono_literals;

// Listing the directory opens a descriptor of its own, which is counted too. Every count includes
// it, so only the difference between two counts means anything.
int CountOpenFds() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Dead means gone or a zombie waiting for its new parent to reap it.
bool ProcessIsDead(pid_t pid) {
  // Polls for about 2 s, 100 tries of 20 ms, because a signalled process ends some time after the
  // signal is sent.
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is the marker. In "42 (sleep) Z" it is at index 9 and the state letter at 11.
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::map<std::string, std::string> BaseEnvironment() {
  std::map<std::string, std::string> env;
  env["PATH"] = "/usr/bin:/bin";
  env["LANG"] = "C.UTF-8";
  return env;
}

PtySpawnOptions ShellOptions(const std::string& command, int columns = 80, int rows = 24) {
  PtySpawnOptions options;
  options.columns = columns;
  options.rows = rows;
  options.application = "/bin/sh";
  options.arguments = {"-c", command};
  options.environment = BaseEnvironment();
  return options;
}

// Reads until the end of output (or a 10 s safety limit).
std::string ReadAll(PtyProcess& pty) {
  std::string out;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // A timeout only means the child is quiet, so the loop goes on; end of output or an interrupt
  // stops it. The deadline is checked between reads, so a last read of up to 1 s can run past it.
  while (std::chrono::steady_clock::now() < deadline) {
    auto result = pty.Read(buffer, sizeof buffer, 1000);
    if (result.status == PtyProcess::ReadStatus::kData) {
      out.append(buffer, result.bytes);
    } else if (result.status != PtyProcess::ReadStatus::kTimeout) {
      break;
    }
  }
  return out;
}

// Reads until `needle` has appeared.
std::string ReadUntil(PtyProcess& pty, const std::string& needle) {
  std::string out;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Searches everything gathered so far, so a needle split across two reads is still found. The
  // result may hold output past the needle, and lacks the needle if the output ends or 10 s pass
  // first.
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto result = pty.Read(buffer, sizeof buffer, 200);
    if (result.status == PtyProcess::ReadStatus::kData) out.append(buffer, result.bytes);
    if (result.status == PtyProcess::ReadStatus::kEnd) break;
  }
  return out;
}

TEST(PtyProcessTest, ChildGetsTerminalOfRequestedSizeEnvironmentAndDirectory) {
  auto dir = std::filesystem::temp_directory_path();
  PtySpawnOptions options =
      ShellOptions("stty size; tty; echo \"[$MARKER]\"; pwd; test -t 0 && test -t 2 && echo tty-ok",
                   91, 17);
  options.environment["MARKER"] = "from-map";
  options.working_directory = dir.string();
  auto pty = PtyProcess::Spawn(options);
  std::string out = ReadAll(*pty);
  // stty prints rows before columns, the reverse of the ShellOptions arguments: 91 columns and 17
  // rows come back as "17 91".
  EXPECT_NE(out.find("17 91"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  EXPECT_NE(out.find("[from-map]"), std::string::npos) << out;
  EXPECT_NE(out.find(dir.string()), std::string::npos) << out;
  EXPECT_NE(out.find("tty-ok"), std::string::npos) << out;
  EXPECT_TRUE(pty->WaitForExit(5000));
  EXPECT_EQ(pty->ExitCode(), 0);
}

TEST(PtyProcessTest, EnvironmentIsOnlyTheGivenMap) {
  // Set in this process but not in the options. The shell expands an unset variable to nothing, so
  // the brackets come back empty unless the parent's environment got through.
  setenv("SCRIVETTE_PTY_PARENT_ONLY", "leak", 1);
  auto pty = PtyProcess::Spawn(ShellOptions("echo \"<$SCRIVETTE_PTY_PARENT_ONLY>\""));
  std::string out = ReadAll(*pty);
  unsetenv("SCRIVETTE_PTY_PARENT_ONLY");
  EXPECT_NE(out.find("<>"), std::string::npos) << out;
}

// A death by signal is reported the way a shell does it, as 128 plus the signal number: SIGTERM is
// 15, so the last case expects 143.
TEST(PtyProcessTest, ExitCodesAndSignals) {
  struct Case {
    const char* command;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    auto pty = PtyProcess::Spawn(ShellOptions(c.command));
    ReadAll(*pty);
    ASSERT_TRUE(pty->WaitForExit(5000)) << c.command;
    EXPECT_EQ(pty->ExitCode(), c.expected) << c.command;
  }
}

TEST(PtyProcessTest, OutputIsCompleteWhenChildExitsRightAfterWriting) {
  auto pty = PtyProcess::Spawn(ShellOptions("seq 1 50000"));
  std::string expected;
  // The terminal's output processing turns each newline into a carriage return and a newline. The
  // whole text is 338,894 bytes, far more than one 4096-byte read, so ReadAll must join many reads
  // without losing the tail.
  for (int i = 1; i <= 50000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(ReadAll(*pty), expected);
}

TEST(PtyProcessTest, InputReachesChildAndResizeIsSeen) {
  // The second read in the script holds the shell back until the test has resized the terminal;
  // without it stty could run first and print the old "24 80".
  auto pty = PtyProcess::Spawn(ShellOptions("read line; echo \"got:$line\"; read x; stty size", 80, 24));
  ASSERT_TRUE(pty->Write("hello\n"));
  std::string out = ReadUntil(*pty, "got:hello");
  EXPECT_NE(out.find("got:hello"), std::string::npos) << out;
  pty->Resize(132, 43);
  ASSERT_TRUE(pty->Write("\n"));
  out = ReadAll(*pty);
  EXPECT_NE(out.find("43 132"), std::string::npos) << out;
}

TEST(PtyProcessTest, EchoCanBeSwitchedOffOnTheMaster) {
  auto pty = PtyProcess::Spawn(ShellOptions("read line; echo \"got:$line\""));
  // Must come before the write, because the terminal echoes input as it arrives.
  ASSERT_TRUE(TrySetTerminalEcho(pty->MasterFd(), false));
  ASSERT_TRUE(pty->Write("secret\n"));
  std::string out = ReadAll(*pty);
  EXPECT_NE(out.find("got:secret"), std::string::npos) << out;
  // With echo the terminal would have shown the typed line before the answer.
  EXPECT_EQ(out.find("secret"), out.find("got:secret") + 4) << out;
}

TEST(PtyProcessTest, InterruptWakesABlockedRead) {
  auto pty = PtyProcess::Spawn(ShellOptions("sleep 30"));
  std::thread waker([&] {
    // Gives the main thread time to enter the read, so that the interrupt meets a blocked call.
    std::this_thread::sleep_for(100ms);
    pty->Interrupt();
  });
  char buffer[64];
  auto start = std::chrono::steady_clock::now();
  auto result = pty->Read(buffer, sizeof buffer);
  waker.join();
  EXPECT_EQ(result.status, PtyProcess::ReadStatus::kInterrupted);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Sticky: later reads do not block either.
  EXPECT_EQ(pty->Read(buffer, sizeof buffer).status, PtyProcess::ReadStatus::kInterrupted);
}

TEST(PtyProcessTest, ReadTimesOutWithoutOutput) {
  auto pty = PtyProcess::Spawn(ShellOptions("sleep 30"));
  char buffer[64];
  EXPECT_EQ(pty->Read(buffer, sizeof buffer, 50).status, PtyProcess::ReadStatus::kTimeout);
  EXPECT_FALSE(pty->WaitForExit(0));
  EXPECT_FALSE(pty->ExitCode().has_value());
}

TEST(PtyProcessTest, DisposeEndsTheGroupReapsAndClosesDescriptors) {
  int before = CountOpenFds();
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    // The background sleep would keep the slave open forever without the
    // group hang-up.
    auto pty = PtyProcess::Spawn(ShellOptions("sleep 60 & echo bg:$!; wait"));
    pid = pty->Pid();
    // Waiting for the newline ensures that the whole process number has arrived, not just its
    // first digits.
    std::string out = ReadUntil(*pty, "\n");
    auto pos = out.find("bg:");
    ASSERT_NE(pos, std::string::npos) << out;
    grandchild = std::atoi(out.c_str() + pos + 3);
    auto start = std::chrono::steady_clock::now();
    pty->Dispose();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(pty->ExitCode().has_value());
  }
  EXPECT_EQ(CountOpenFds(), before);
  // Cleared so that a stale ECHILD cannot satisfy the check below. ECHILD from waitpid means the
  // child has already been reaped.
  errno = 0;
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // The grandchild got the hang-up too (give the kernel a moment).
  EXPECT_TRUE(ProcessIsDead(grandchild));
}

TEST(PtyProcessTest, StartFailuresAreReported) {
  PtySpawnOptions missing_program = ShellOptions("true");
  missing_program.application = "/nonexistent/scrivette-no-such-program";
  EXPECT_THROW(PtyProcess::Spawn(missing_program), IoError);

  PtySpawnOptions missing_dir = ShellOptions("true");
  missing_dir.working_directory = "/nonexistent/scrivette-no-such-dir";
  // Caught by hand because the message matters as well as the type: it has to name the directory.
  try {
    PtyProcess::Spawn(missing_dir);
    FAIL() << "expected a failure";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("scrivette-no-such-dir"), std::string::npos);
  }

  PtySpawnOptions zero_size = ShellOptions("true", 0, 24);
  EXPECT_THROW(PtyProcess::Spawn(zero_size), ArgumentError);
}

TEST(PtyProcessTest, FailedStartsLeakNoDescriptorsOrChildren) {
  int before = CountOpenFds();
  for (int i = 0; i < 5; ++i) {
    PtySpawnOptions options = ShellOptions("true");
    options.working_directory = "/nonexistent/dir";
    EXPECT_THROW(PtyProcess::Spawn(options), IoError);
  }
  EXPECT_EQ(CountOpenFds(), before);
  // No zombie left to reap (0 or ECHILD both mean none is waiting).
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(PtyProcessTest, ProgramNamesAreLookedUpOnPath) {
  PtySpawnOptions options;
  options.application = "echo";
  options.arguments = {"looked", "up"};
  options.environment = BaseEnvironment();
  auto pty = PtyProcess::Spawn(options);
  EXPECT_NE(ReadAll(*pty).find("looked up"), std::string::npos);
}

}  // namespace
}  // namespace scrivette::platform
