/*
 * Checks how a capture run is cut short and how the cause is worded. RoadCancellation joins the
 * invocation's stop token and an optional timeout in seconds into one token of its own, and
 * remembers whether the outside stop was what fired. GetCancellationCause turns such a flag and
 * the options into a short text.
 */
#include "host/capture_road.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace scrivette::host {
namespace {

using namespace std::chrono_literals;

TEST(GetCancellationCause, InterruptThenTimeoutThenPlainCancellation) {
  AppOptions plain;
  AppOptions timed;
  timed.timeout = 2;
  AppOptions fractional;
  fractional.timeout = 1.5;
  EXPECT_EQ(GetCancellationCause(plain, true), "Ctrl+C");
  // The interrupt wins even where a timeout is set.
  EXPECT_EQ(GetCancellationCause(timed, true), "Ctrl+C");
  EXPECT_EQ(GetCancellationCause(timed, false), "timeout (2s)");
  EXPECT_EQ(GetCancellationCause(fractional, false), "timeout (1.5s)");
  EXPECT_EQ(GetCancellationCause(plain, false), "cancellation");
}

TEST(RoadCancellation, InvocationStopCancelsAndMarksTheInterrupt) {
  std::stop_source invocation;
  RoadCancellation cancellation(invocation.get_token(), std::nullopt, nullptr);
  EXPECT_FALSE(cancellation.cancelled());
  invocation.request_stop();
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_TRUE(cancellation.token().stop_requested());
  EXPECT_TRUE(cancellation.interrupted());
}

TEST(RoadCancellation, TimeoutCancelsWithoutAnInterrupt) {
  std::stop_source invocation;
  RoadCancellation cancellation(invocation.get_token(), 0.05, nullptr);
  // Polls for up to 500 x 10 ms = 5 s, so a slow machine does not fail a timeout of 50 ms.
  for (int i = 0; i < 500 && !cancellation.cancelled(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancellation.cancelled());
  EXPECT_FALSE(cancellation.interrupted());
}

TEST(RoadCancellation, ReleasedRoadIgnoresLaterSignalsAndTimers) {
  std::stop_source invocation;
  std::stop_token token;
  {
    // An hour never elapses here, so destruction has to end the wait for the timer. The token is
    // copied out to outlive its owner.
    RoadCancellation cancellation(invocation.get_token(), 3600, nullptr);
    token = cancellation.token();
  }
  // A signal after the road has finished must not fail or reach it.
  invocation.request_stop();
  EXPECT_FALSE(token.stop_requested());
}

TEST(NoInputSourceMessage, SixLinesWithoutTrailingNewline) {
  std::string message = NoInputSourceMessage();
  EXPECT_TRUE(message.starts_with("No input source specified.\nUsage:\n"));
  EXPECT_TRUE(message.ends_with("For more details, see --help."));
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 5);
}

}  // namespace
}  // namespace scrivette::host
