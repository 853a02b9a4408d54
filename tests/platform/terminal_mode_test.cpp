/*
 * Checks terminal modes on a real pseudo-terminal by reading the slave's settings before, during
 * and after a change. A TerminalModeScope puts the old settings back when it ends, and Restore or
 * RestoreTerminalModesForExit can do so earlier. Tests that need a process exit or a controlling
 * terminal fork a child, which reports through its exit code.
 */
#include "platform/terminal_mode.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace scrivette::platform {
namespace {

// A pseudo-terminal pair stands in for the user's terminal.
class TerminalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pair from becoming this process's controlling terminal, which the first
    // foreground check below relies on. The slave is opened only after grantpt and unlockpt have
    // made it available.
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0);
  }
  void TearDown() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  termios Current() {
    termios t{};
    EXPECT_EQ(tcgetattr(slave_, &t), 0);
    return t;
  }
  // -1 means not opened: TearDown also runs after a failed SetUp and must skip what was never
  // opened.
  int master_ = -1;
  int slave_ = -1;
};

TEST_F(TerminalModeTest, RawScopeAppliesRawModeAndRestoresExactly) {
  termios before = Current();
  // Without line mode at the start, the check for its absence under the scope would prove nothing.
  ASSERT_TRUE(before.c_lflag & ICANON);
  {
    auto scope = TerminalModeScope::TryEnableRaw(slave_);
    ASSERT_NE(scope, nullptr);
    termios raw = Current();
    EXPECT_FALSE(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_FALSE(raw.c_iflag & (ICRNL | IXON));
    EXPECT_FALSE(raw.c_oflag & OPOST);
    EXPECT_EQ(raw.c_cc[VMIN], 1);
    EXPECT_EQ(raw.c_cc[VTIME], 0);
  }
  termios after = Current();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST_F(TerminalModeTest, EchoScopeSwitchesAllEchoFlagsTogether) {
  termios before = Current();
  {
    auto scope = TerminalModeScope::TrySetEcho(slave_, false);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(Current().c_lflag & kEchoFlags, 0u);
    // Other local flags are untouched.
    EXPECT_EQ(Current().c_lflag & ~kEchoFlags, before.c_lflag & ~kEchoFlags);
    ASSERT_TRUE(TrySetTerminalEcho(slave_, true));
    EXPECT_EQ(Current().c_lflag & kEchoFlags, kEchoFlags);
  }
  EXPECT_EQ(Current().c_lflag, before.c_lflag);
}

TEST_F(TerminalModeTest, RestoreActsOnce) {
  auto scope = TerminalModeScope::TryEnableRaw(slave_);
  ASSERT_NE(scope, nullptr);
  EXPECT_TRUE(scope->Restore());
  // A later change by someone else is not undone by the destructor.
  auto other = TerminalModeScope::TryEnableRaw(slave_);
  ASSERT_NE(other, nullptr);
  other->Restore();
  ASSERT_TRUE(TrySetTerminalEcho(slave_, false));
  // A second restore here would switch echo back on, so the flag staying clear shows that the
  // destructor did nothing.
  scope.reset();
  EXPECT_EQ(Current().c_lflag & ECHO, 0u);
}

TEST_F(TerminalModeTest, CbreakTakesKeysOneByOneWithoutEchoButKeepsInterrupts) {
  termios before = Current();
  {
    auto scope = TerminalModeScope::TryEnableCbreak(slave_);
    ASSERT_NE(scope, nullptr);
    termios cbreak = Current();
    EXPECT_FALSE(cbreak.c_lflag & (ICANON | ECHO));
    EXPECT_TRUE(cbreak.c_lflag & ISIG);
    EXPECT_EQ(cbreak.c_oflag, before.c_oflag);
    EXPECT_EQ(cbreak.c_cc[VMIN], 1);
  }
  EXPECT_EQ(Current().c_lflag, before.c_lflag);
}

// A process that ends without unwinding (the forced exit after an ignored
// Ctrl+C) puts back what its live scopes changed, outermost last.
TEST_F(TerminalModeTest, ExitRestoreBringsBackTheSettingsFromBeforeEveryLiveScope) {
  termios before = Current();
  // The settings belong to the terminal, not to a process, so the parent can see what the child
  // left behind.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto echo_off = TerminalModeScope::TrySetEcho(slave_, false);
    // This scope starts with echo already off, so undoing it alone would leave echo off; the outer
    // scope's settings must be put back as well.
    auto raw = TerminalModeScope::TryEnableRaw(slave_);
    if (!echo_off || !raw) _exit(2);
    RestoreTerminalModesForExit();
    // _exit runs no destructors, so only the call above can have restored anything.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  termios after = Current();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
}

TEST_F(TerminalModeTest, ExitRestoreLeavesEndedScopesAlone) {
  auto scope = TerminalModeScope::TryEnableRaw(slave_);
  ASSERT_NE(scope, nullptr);
  scope->Restore();
  // Echo goes off after the scope has ended; if the exit restore still counted that scope, echo
  // would come back on.
  ASSERT_TRUE(TrySetTerminalEcho(slave_, false));
  RestoreTerminalModesForExit();
  EXPECT_EQ(Current().c_lflag & ECHO, 0u);
}

// Exit code of a child whose controlling terminal is the slave: bit 0 says
// whether the session leader owns the terminal, bit 1 whether a job in a
// process group of its own does.
TEST_F(TerminalModeTest, OnlyTheForegroundGroupOwnsTheTerminal) {
  EXPECT_FALSE(IsForegroundProcessGroup(slave_));  // not our terminal at all
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  EXPECT_FALSE(IsForegroundProcessGroup(pipe_fds[0]));
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A new session has no controlling terminal, which lets TIOCSCTTY make the slave one. Exit
    // code 8 lies outside the two result bits, so a failure here cannot pass for an answer.
    setsid();
    if (ioctl(slave_, TIOCSCTTY, 0) != 0) _exit(8);
    int result = IsForegroundProcessGroup(slave_) ? 1 : 0;
    pid_t job = fork();
    if (job == 0) {
      // Moves the job out of the leader's group, which stays in the foreground.
      setpgid(0, 0);
      _exit(IsForegroundProcessGroup(slave_) ? 1 : 0);
    }
    int status = 0;
    waitpid(job, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 1) result |= 2;
    _exit(result);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 1 is bit 0 alone; 3 would mean that the job was taken for an owner too.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(TerminalModeFailureTest, NonTerminalsGiveNoScopeAndSayWhy) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TerminalModeFailure failure;
  // A pipe is an open descriptor without terminal settings, so reading them fails with ENOTTY
  // before anything is changed.
  EXPECT_EQ(TerminalModeScope::TryEnableRaw(fds[0], &failure), nullptr);
  EXPECT_STREQ(failure.call, "tcgetattr");
  EXPECT_EQ(failure.error_number, ENOTTY);
  EXPECT_EQ(TerminalModeScope::TrySetEcho(fds[0], false), nullptr);
  EXPECT_FALSE(TrySetTerminalEcho(fds[0], false));
  EXPECT_FALSE(TrySetTerminalEcho(-1, false));
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
}  // namespace scrivette::platform
