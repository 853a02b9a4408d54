// Ctrl+C and termination requests cancel the running command through a stop
// token. A command that has not finished two seconds later ends the process
// with 130 (interrupt) or 143 (termination request), unless it holds the
// exit off because it is finishing what it was asked for (a capture writing
// its partial picture); a second signal always ends the process at once.
// Every forced exit first kills the process groups of the children still
// running (tools, the recorded command) and removes the listed temporary
// files, so that nothing of the run outlives it.
#pragma once

#include <signal.h>

#include <pthread.h>

#include <atomic>
#include <stop_token>

namespace scrivette {

class TerminationSignals {
 public:
  // When the watcher thread starts. A command made of short exchanges with
  // another process pays for a thread it almost never needs: it blocks the
  // signals at once but starts watching them only where it first waits for
  // something that may take long (WatchFromNow). A signal that comes before
  // stays pending until then, or is dropped if the command finishes first,
  // as one that comes after the command has finished is.
  enum class Start { kAtOnce, kAtFirstLongWait };

  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
  // started after it) and watches them on a thread of its own, which sleeps
  // until a signal comes. The destructor puts the calling thread's signal
  // mask back.
  explicit TerminationSignals(Start start = Start::kAtOnce);
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }

  // While at least one hold exists (process-wide), the first signal only
  // cancels; the grace period starts over when the last hold ends.
  class Hold {
   public:
    Hold();
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
  };

  // Starts the watcher of a command that waits for its first long wait;
  // nothing when there is none or it watches already. Called by the thread
  // that runs the command, before a wait that may last (a pause, a prompt, a
  // peer that has not answered at once).
  static void WatchFromNow();

  // Kills the listed child process groups, removes the listed temporary
  // paths and ends the process with 128 + `signal_number`.
  [[noreturn]] static void ForceExit(int signal_number);

 private:
  // False when no thread could be started.
  bool StartWatcher();
  static void* RunWatcher(void* self);
  void Watch();

  sigset_t previous_mask_;
  std::stop_source source_;
  std::atomic<bool> finished_{false};
  // A plain thread rather than std::thread: the watcher is started for
  // every command, and std::thread frees its start-up state on the new
  // thread, which makes that thread set up a malloc arena of its own.
  pthread_t watcher_{};
  bool watching_ = false;
};

}  // namespace scrivette
