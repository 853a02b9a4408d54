// Renders from several threads in a process where nothing has rendered or
// warmed up yet: the font scan must happen exactly once, and every render
// must see the finished database.
#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

#include "rastrel/font_database.h"
#include "rastrel/render_test_support.h"
#include "rastrel/scrivette_rastrel.h"

namespace scrivette::rastrel {
namespace {

TEST(ConcurrentRenderTest, EightColdThreadsShareOneFontScan) {
  ASSERT_EQ(SharedFontDatabaseBuildCount(), 0) << "this test must run in a fresh process";
  constexpr int kThreads = 8;
  const std::string svg = testing::TerminalScreenSvg(40, 6, 5);
  std::vector<testing::RenderOutcome> outcomes(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = testing::RenderWith(scv_rastrel_render_png, scv_rastrel_free_buffer, svg);
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(SharedFontDatabaseBuildCount(), 1);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(outcomes[i].status, 0) << "thread " << i;
    ASSERT_TRUE(outcomes[i].decoded) << "thread " << i;
    // Same database, same fonts: the same picture.
    EXPECT_EQ(outcomes[i].png, outcomes[0].png) << "thread " << i;
  }
  // A later render reuses the database instead of scanning again.
  EXPECT_EQ(scv_rastrel_warm_system_fonts(), 0);
  EXPECT_EQ(SharedFontDatabaseBuildCount(), 1);
}

}  // namespace
}  // namespace scrivette::rastrel
