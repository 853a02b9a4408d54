// Progress of ordinary captures and batch jobs: one line per message on
// standard error, so standard output keeps only the SVG or JSON.
#pragma once

#include <stop_token>
#include <string_view>

#include "common/progress.h"

namespace scrivette::convert {

class ConsoleProgressReporter final : public IProgressReporter {
 public:
  static ConsoleProgressReporter& Instance();
  // Writes the message and a newline to standard error; a stop already
  // requested raises OperationCanceled and writes nothing.
  void Report(std::string_view message, std::stop_token stop = {}) override;

  // The descriptor written to; tests point it at a pipe.
  explicit ConsoleProgressReporter(int fd = 2) : fd_(fd) {}

 private:
  int fd_;
};

}  // namespace scrivette::convert
