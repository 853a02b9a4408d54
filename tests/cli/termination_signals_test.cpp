#include "cli/termination_signals.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace scrivette {
namespace {

bool WaitForStop(const std::stop_token& token) {
  for (int i = 0; i < 500 && !token.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return token.stop_requested();
}

TEST(TerminationSignalsTest, SignalCancelsTheToken) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    TerminationSignals signals;
    EXPECT_FALSE(signals.token().stop_requested());
    kill(getpid(), signal_number);
    EXPECT_TRUE(WaitForStop(signals.token())) << signal_number;
  }
}

// A command that ignores the cancellation ends with 128 + the signal after
// the grace period; one that finishes in time keeps its own exit code.
TEST(TerminationSignalsTest, StuckCommandEndsWithTheSignalsExitCode) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TerminationSignals signals;
      kill(getpid(), signal_number);
      std::this_thread::sleep_for(std::chrono::seconds(10));
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal_number);
  }
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    {
      TerminationSignals signals;
      kill(getpid(), SIGINT);
      WaitForStop(signals.token());
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace scrivette
