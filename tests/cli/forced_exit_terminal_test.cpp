// A command that ignores Ctrl+C is ended after the grace period without
// unwinding; the user's terminal must still get its settings back.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cli/termination_signals.h"
#include "platform/terminal_mode.h"

namespace scrivette {
namespace {

// Checks that a forced exit restores a terminal left in raw mode. The parent records a
// pseudo-terminal's settings, then forks a child that enters raw mode, signals itself and sleeps.
// Once the child is gone, the parent compares the flags through its own descriptor, which has kept
// the terminal open.
TEST(ForcedExitTerminalTest, StuckCommandInRawModeLeavesTheTerminalAsItFoundIt) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only a session leader without a controlling terminal can claim one, so this precedes the
    // ioctl.
    setsid();
    if (ioctl(slave, TIOCSCTTY, 0) != 0) _exit(2);
    TerminationSignals signals;
    auto raw = platform::TerminalModeScope::TryEnableRaw(slave);
    if (!raw) _exit(3);
    kill(getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 130 is 128 plus SIGINT's 2; codes 0, 2 and 3 mean the child ended another way.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace scrivette
