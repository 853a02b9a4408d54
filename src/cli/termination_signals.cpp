#include "cli/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/errors.h"

#include "platform/process.h"
#include "platform/temporary_paths.h"
#include "platform/terminal_mode.h"

namespace scrivette {
namespace {

// How long a cancelled command may take to write what it has.
constexpr std::chrono::milliseconds kGracePeriod{2000};
// Once a signal has come, how often the watcher looks whether the grace
// period is over or a hold has ended. Before that it only sleeps.
constexpr long kPollNanoseconds = 100'000'000;

std::atomic<int> active_holds{0};

// The command whose watcher waits for its first long wait, if any.
std::mutex deferred_mutex;
TerminationSignals* deferred = nullptr;

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

TerminationSignals::Hold::Hold() { active_holds.fetch_add(1); }
TerminationSignals::Hold::~Hold() { active_holds.fetch_sub(1); }

void TerminationSignals::ForceExit(int signal_number) {
  platform::KillChildProcessGroups();
  platform::RemoveTemporaryPaths();
  // The command is not unwinding, so its terminal scopes would not put the
  // user's terminal back.
  platform::RestoreTerminalModesForExit();
  _exit(128 + signal_number);
}

TerminationSignals::TerminationSignals(Start start) {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  if (start == Start::kAtFirstLongWait) {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    deferred = this;
    return;
  }
  if (!StartWatcher()) {
    int error = errno;
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    throw InvalidOperationError(std::string("Cannot start the signal watcher: ") + std::strerror(error));
  }
}

TerminationSignals::~TerminationSignals() {
  {
    std::lock_guard<std::mutex> lock(deferred_mutex);
    if (deferred == this) deferred = nullptr;
  }
  finished_ = true;
  if (watching_) {
    // Wake the watcher: it sees finished_ and leaves without cancelling
    // anything.
    pthread_kill(watcher_, SIGTERM);
    pthread_join(watcher_, nullptr);
  }
  // A signal that came after the command finished has nothing left to
  // cancel; take it off the queue so that unblocking does not kill us.
  sigset_t set = WatchedSignals();
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void TerminationSignals::WatchFromNow() {
  std::lock_guard<std::mutex> lock(deferred_mutex);
  if (deferred == nullptr) return;
  TerminationSignals* signals = std::exchange(deferred, nullptr);
  // Without a watcher the signals get their default effect back, which
  // ends the process: better than a command Ctrl+C cannot stop.
  if (!signals->StartWatcher()) pthread_sigmask(SIG_SETMASK, &signals->previous_mask_, nullptr);
}

bool TerminationSignals::StartWatcher() {
  int error = pthread_create(&watcher_, nullptr, &TerminationSignals::RunWatcher, this);
  if (error != 0) {
    errno = error;
    return false;
  }
  watching_ = true;
  return true;
}

void* TerminationSignals::RunWatcher(void* self) {
  static_cast<TerminationSignals*>(self)->Watch();
  return nullptr;
}

void TerminationSignals::Watch() {
  sigset_t set = WatchedSignals();
  int first = 0;
  // A command that is never interrupted costs the watcher one wake-up, the
  // destructor's.
  while (first <= 0) {
    first = sigwaitinfo(&set, nullptr);
    if (finished_) return;
  }
  source_.request_stop();
  auto deadline = std::chrono::steady_clock::now() + kGracePeriod;
  const timespec poll{0, kPollNanoseconds};
  while (!finished_) {
    int signal_number = sigtimedwait(&set, nullptr, &poll);
    if (finished_) return;
    if (signal_number > 0) ForceExit(signal_number);
    if (active_holds.load() > 0) {
      deadline = std::chrono::steady_clock::now() + kGracePeriod;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ForceExit(first);
    }
  }
}

}  // namespace scrivette
