#include "cli/termination_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "platform/process.h"
#include "platform/temporary_paths.h"
#include "platform/terminal_mode.h"

namespace scrivette {
namespace {

// How long a cancelled command may take to write what it has.
constexpr std::chrono::milliseconds kGracePeriod{2000};
// How often the watcher looks whether the command has finished; the
// destructor also wakes it directly.
constexpr long kPollNanoseconds = 100'000'000;

std::atomic<int> active_holds{0};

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

TerminationSignals::TerminationSignals() {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_mask_);
  watcher_ = std::thread([this] { Watch(); });
}

TerminationSignals::~TerminationSignals() {
  finished_ = true;
  // Wake the watcher now rather than at its next poll; it sees finished_
  // and leaves without cancelling anything.
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  // A signal that came after the command finished has nothing left to
  // cancel; take it off the queue so that unblocking does not kill us.
  sigset_t set = WatchedSignals();
  const timespec none{0, 0};
  while (sigtimedwait(&set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void TerminationSignals::Watch() {
  sigset_t set = WatchedSignals();
  const timespec poll{0, kPollNanoseconds};
  int first = 0;
  auto deadline = std::chrono::steady_clock::time_point::max();
  while (!finished_) {
    int signal_number = sigtimedwait(&set, nullptr, &poll);
    if (finished_) return;
    if (signal_number > 0) {
      if (first != 0) ForceExit(signal_number);
      first = signal_number;
      source_.request_stop();
      deadline = std::chrono::steady_clock::now() + kGracePeriod;
      continue;
    }
    if (first == 0) continue;
    if (active_holds.load() > 0) {
      deadline = std::chrono::steady_clock::now() + kGracePeriod;
    } else if (std::chrono::steady_clock::now() >= deadline) {
      ForceExit(first);
    }
  }
}

}  // namespace scrivette
