// Ctrl+C and termination requests cancel the running command through a stop
// token; a command that has not finished two seconds later ends the process
// with 130 (interrupt) or 143 (termination request).
#pragma once

#include <signal.h>

#include <atomic>
#include <stop_token>
#include <thread>

namespace scrivette {

class TerminationSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
  // started after it) and watches them on a thread of its own. The
  // destructor puts the calling thread's signal mask back.
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  void Watch();

  sigset_t previous_mask_;
  std::stop_source source_;
  std::atomic<bool> finished_{false};
  std::thread watcher_;
};

}  // namespace scrivette
