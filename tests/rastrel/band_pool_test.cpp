#include "rastrel/band_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace scrivette::rastrel {
namespace {

// Counts how often each band ran and does a little work in each, so that
// bands overlap and a caller let go too early would see one unfinished.
class CountingJob final : public BandJob {
 public:
  explicit CountingJob(std::size_t bands) : BandJob(bands), runs_(bands) {}
  void RunBand(std::size_t index) override {
    std::uint64_t value = index;
    for (int i = 0; i < 20000; ++i) value = value * 6364136223846793005u + 1442695040888963407u;
    sink_.fetch_xor(value, std::memory_order_relaxed);
    runs_[index].fetch_add(1, std::memory_order_release);
  }
  std::vector<int> Runs() const {
    std::vector<int> runs;
    for (const auto& count : runs_) runs.push_back(count.load(std::memory_order_acquire));
    return runs;
  }

 private:
  std::vector<std::atomic<int>> runs_;
  std::atomic<std::uint64_t> sink_{0};
};

TEST(BandPoolTest, EveryBandRunsOnceBeforeRunReturns) {
  // Several callers at once, with jobs of one band up to many more bands
  // than there are threads.
  constexpr int kCallers = 4;
  std::vector<std::vector<int>> wrong(kCallers);
  std::latch start(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      start.arrive_and_wait();
      for (const std::size_t bands : {1u, 2u, 3u, 7u, 16u, 40u}) {
        CountingJob job(bands);
        BandPool::Shared().Run(job);
        if (job.Runs() != std::vector<int>(bands, 1)) {
          wrong[static_cast<std::size_t>(c)].push_back(static_cast<int>(bands));
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int c = 0; c < kCallers; ++c) {
    EXPECT_TRUE(wrong[static_cast<std::size_t>(c)].empty()) << "caller " << c;
  }
}

TEST(BandPoolTest, BandsRunAtTheSameTimeOnTwoThreads) {
  if (BandPool::Shared().helpers() == 0) {
    GTEST_SKIP() << "one core: the pool starts no helper";
  }
  // Each band waits until the other has started: they can only both finish
  // when a helper takes one while the caller is in the other.
  class MeetingJob final : public BandJob {
   public:
    MeetingJob() : BandJob(2) {}
    void RunBand(std::size_t index) override {
      threads_[index] = std::this_thread::get_id();
      both_started_.arrive_and_wait();
    }
    std::thread::id threads_[2];

   private:
    std::latch both_started_{2};
  };
  MeetingJob job;
  BandPool::Shared().Run(job);
  EXPECT_NE(job.threads_[0], job.threads_[1]);
}

}  // namespace
}  // namespace scrivette::rastrel
