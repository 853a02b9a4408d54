#include "convert/console_progress_reporter.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.h"

namespace scrivette::convert {

ConsoleProgressReporter& ConsoleProgressReporter::Instance() {
  static ConsoleProgressReporter instance;
  return instance;
}

void ConsoleProgressReporter::Report(std::string_view message, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  // One write per line keeps lines whole when several threads report.
  std::string line(message);
  line += '\n';
  size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // A closed stderr does not fail the conversion.
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace scrivette::convert
