/*
 * Carries bytes to file descriptors and turns paths into printable text. Two routes lead to a
 * descriptor: WriteAllToFd calls write directly, without a buffer, while FdOutputStream gathers
 * text in a buffer and reports a failure only through Flush. RedirectConsoleOutToStderr changes
 * where std::cout leads but leaves descriptor 1 alone, so OpenStandardOutput still reaches the
 * real standard output afterwards.
 */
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
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers the
    // last 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteStderrLine(std::string_view line) {
  std::string text(line);
  text += '\n';
  try {
    // The write below bypasses std::cerr, so text still held there must go out first to keep its
    // order.
    std::cerr.flush();
    WriteAllToFd(STDERR_FILENO, text);
  } catch (...) {
    // A closed standard error leaves nobody to tell.
  }
}

void RedirectConsoleOutToStderr() {
  // Text already buffered belongs to the old destination, so it is flushed before the buffer is
  // swapped.
  std::cout.flush();
  std::cout.rdbuf(std::cerr.rdbuf());
  std::cout.setf(std::ios::unitbuf);
}

}  // namespace scrivette::host

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/ids.h"
#include "common/text.h"

namespace scrivette::host {

FdOutputStream::FdOutputStream(int fd)
    : buffer_(fd, std::ios::out | std::ios::binary, kBufferSize), stream_(&buffer_) {}

// A flush that fails here is dropped; a caller that must know calls Flush first. Closing the
// buffer also closes the descriptor.
FdOutputStream::~FdOutputStream() {
  try {
    stream_.flush();
  } catch (...) {
  }
  buffer_.close();
}

void FdOutputStream::Flush() {
  stream_.flush();
  if (!stream_) throw IoError(std::string("Could not write the output: ") + std::strerror(errno));
}

std::unique_ptr<FdOutputStream> OpenStandardOutput() {
  int fd = ::dup(STDOUT_FILENO);
  if (fd < 0) throw IoError(std::string("Standard output is not available: ") + std::strerror(errno));
  return std::make_unique<FdOutputStream>(fd);
}

namespace {

// Length of the valid UTF-8 sequence that starts `s`, or 0.
size_t Utf8SequenceLength(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  // The lead byte only proposes a length. Continuation bytes (0x80 to 0xBF) cannot start a
  // sequence and give 0.
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || s.size() < length || !text::IsValidUtf8(s.substr(0, length))) return 0;
  return length;
}

}  // namespace

std::string DisplayPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(path.size());
  auto escape = [&out](unsigned char byte) {
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  };
  size_t i = 0;
  while (i < path.size()) {
    const auto byte = static_cast<unsigned char>(path[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    const size_t length = Utf8SequenceLength(path.substr(i));
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    const bool c1 = length == 2 && byte == 0xC2 &&
                    static_cast<unsigned char>(path[i + 1]) < 0xA0;
    // An invalid byte is escaped alone and the scan resumes right after it: C3 28 becomes "\xc3(",
    // while the C1 control C2 85 becomes "\xc2\x85".
    if (length == 0 || c1) {
      for (size_t k = 0; k < (c1 ? 2 : 1); ++k) escape(static_cast<unsigned char>(path[i + k]));
      i += c1 ? 2 : 1;
      continue;
    }
    out.append(path.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace scrivette::host
