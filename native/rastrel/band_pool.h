// A few threads of the library's own that help an encode with its bands.
//
// A screen's PNG spends most of its time compressing, on one core, after
// the drawing is done; cut into bands of rows, the bands are filtered and
// compressed at once. The threads are shared by every encode of the
// process: renders running in parallel on their callers' threads queue
// their bands here, and each caller works on its own bands too, so that an
// encode finishes even when every helper is busy with another one.
//
// The helpers are started once and never stopped: they wait for work and
// end with the process, so that its exit does not wait for them.
#ifndef SCRIVETTE_NATIVE_RASTREL_BAND_POOL_H_
#define SCRIVETTE_NATIVE_RASTREL_BAND_POOL_H_

#include <cstddef>

namespace scrivette::rastrel {

// Work cut into bands that can run in any order on any thread.
class BandJob {
 public:
  explicit BandJob(std::size_t bands) : bands_(bands) {}
  virtual ~BandJob() = default;
  // Does band `index` (0 .. bands - 1); must not throw. Runs on the
  // caller's thread or on a helper.
  virtual void RunBand(std::size_t index) = 0;

 private:
  friend class BandPool;
  std::size_t bands_;
  std::size_t claimed_ = 0;
  std::size_t finished_ = 0;
};

class BandPool {
 public:
  // The process's pool; its helpers start at the first call.
  static BandPool& Shared();

  // How many helpers run besides the callers (0 when none could start).
  std::size_t helpers() const { return helpers_; }

  // Runs every band of `job` on the helpers and the calling thread, and
  // returns once all of them are done.
  void Run(BandJob& job);

 private:
  BandPool();
  void Help();
  // Takes the next band of the first queued job; false when none is left.
  bool ClaimLocked(BandJob** job, std::size_t* index);

  struct State;
  State* state_;
  std::size_t helpers_ = 0;
};

// What a helper does when it starts, before it waits for bands: readies the
// per-thread state of the encoder (defined there), so that the first band
// it takes does not start cold.
void PrepareBandThread();

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_BAND_POOL_H_
