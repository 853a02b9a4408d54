#include "rastrel/band_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace scrivette::rastrel {
namespace {

// A screen's image data takes a few milliseconds to compress on one core:
// beyond a handful of cores, starting and waking the helpers costs more
// than the share of the work they take over.
constexpr std::size_t kMaxHelpers = 3;

}  // namespace

struct BandPool::State {
  std::mutex mutex;
  // Helpers wait here for queued bands; callers for their bands to finish.
  std::condition_variable work;
  std::condition_variable finished;
  // Jobs with bands that nobody has taken yet, oldest first.
  std::deque<BandJob*> queued;
};

BandPool& BandPool::Shared() {
  // Never destroyed: the helpers wait on its state until the process ends.
  static BandPool* const pool = new BandPool();
  return *pool;
}

BandPool::BandPool() : state_(new State()) {
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t wanted = std::min<std::size_t>(kMaxHelpers, cores > 1 ? cores - 1 : 0);
  for (std::size_t i = 0; i < wanted; ++i) {
    try {
      std::thread([this] { Help(); }).detach();
      ++helpers_;
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the callers do the rest
    }
  }
}

bool BandPool::ClaimLocked(BandJob** job, std::size_t* index) {
  while (!state_->queued.empty()) {
    BandJob* first = state_->queued.front();
    if (first->claimed_ < first->bands_) {
      *job = first;
      *index = first->claimed_++;
      if (first->claimed_ == first->bands_) state_->queued.pop_front();
      return true;
    }
    state_->queued.pop_front();
  }
  return false;
}

void BandPool::Help() {
  PrepareBandThread();
  std::unique_lock lock(state_->mutex);
  for (;;) {
    state_->work.wait(lock, [this] { return !state_->queued.empty(); });
    BandJob* job = nullptr;
    std::size_t index = 0;
    if (!ClaimLocked(&job, &index)) continue;
    lock.unlock();
    job->RunBand(index);
    lock.lock();
    // Told under the lock: the caller cannot see its job finished, and let
    // it go, before this thread is done with it.
    if (++job->finished_ == job->bands_) state_->finished.notify_all();
  }
}

void BandPool::Run(BandJob& job) {
  std::unique_lock lock(state_->mutex);
  if (job.bands_ > 1 && helpers_ > 0) {
    state_->queued.push_back(&job);
    lock.unlock();
    state_->work.notify_all();
    lock.lock();
  }
  while (job.claimed_ < job.bands_) {
    const std::size_t index = job.claimed_++;
    if (job.claimed_ == job.bands_) {
      const auto queued = std::find(state_->queued.begin(), state_->queued.end(), &job);
      if (queued != state_->queued.end()) state_->queued.erase(queued);
    }
    lock.unlock();
    job.RunBand(index);
    lock.lock();
    ++job.finished_;
  }
  state_->finished.wait(lock, [&job] { return job.finished_ == job.bands_; });
}

}  // namespace scrivette::rastrel
