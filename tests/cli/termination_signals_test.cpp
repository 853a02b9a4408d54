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

// A watcher that waits for the command's first long wait leaves a signal
// pending until then and handles it as soon as it starts.
TEST(TerminationSignalsTest, AWatcherStartedAtTheFirstLongWaitHandlesTheSignalThatCameBefore) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    TerminationSignals signals(TerminationSignals::Start::kAtFirstLongWait);
    kill(getpid(), signal_number);
    sigset_t pending;
    sigemptyset(&pending);
    ASSERT_EQ(sigpending(&pending), 0);
    EXPECT_TRUE(sigismember(&pending, signal_number)) << signal_number;
    EXPECT_FALSE(signals.token().stop_requested());
    TerminationSignals::WatchFromNow();
    EXPECT_TRUE(WaitForStop(signals.token())) << signal_number;
  }
  // With no such command a wait starts nothing.
  TerminationSignals::WatchFromNow();
}

// A command that ignores the cancellation ends with 128 + the signal after
// the grace period; one that finishes in time keeps its own exit code, and
// so does one that finishes before its first long wait.
TEST(TerminationSignalsTest, StuckCommandEndsWithTheSignalsExitCode) {
  using Start = TerminationSignals::Start;
  struct Case {
    Start start;
    bool long_wait;
    int signal_number;
    bool stuck;
    int exit_code;
  };
  const Case cases[] = {
      {Start::kAtOnce, false, SIGINT, true, 128 + SIGINT},
      {Start::kAtOnce, false, SIGTERM, true, 128 + SIGTERM},
      {Start::kAtFirstLongWait, true, SIGINT, true, 128 + SIGINT},
      {Start::kAtFirstLongWait, true, SIGTERM, true, 128 + SIGTERM},
      {Start::kAtOnce, false, SIGINT, false, 0},
      {Start::kAtFirstLongWait, false, SIGTERM, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal_number << (c.stuck ? ", stuck" : "")
                                    << (c.long_wait ? ", long wait" : ""));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      {
        TerminationSignals signals(c.start);
        kill(getpid(), c.signal_number);
        if (c.long_wait) TerminationSignals::WatchFromNow();
        if (c.stuck) std::this_thread::sleep_for(std::chrono::seconds(10));
        if (c.start == Start::kAtOnce) WaitForStop(signals.token());
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
  }
}

}  // namespace
}  // namespace scrivette
