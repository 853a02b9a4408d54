#include "host/output.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "common/errors.h"

namespace scrivette::host {

void WriteAllToFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError(std::string("Could not write the output: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  try {
    std::cerr.flush();
    WriteAllToFd(STDERR_FILENO, text);
  } catch (...) {
    // A closed standard error leaves nobody to tell.
  }
}

void RedirectConsoleOutToStderr() {
  std::cout.flush();
  std::cout.rdbuf(std::cerr.rdbuf());
  std::cout.setf(std::ios::unitbuf);
}

}  // namespace scrivette::host
