// Where the capture road writes: the raw standard-output descriptor for the
// machine-readable payload (SVG with --stdout, the JSON document), standard
// error for every message meant for a person.
#pragma once

#include <string_view>

namespace scrivette::host {

// Writes every byte, retrying short and interrupted writes. Throws IoError.
void WriteAllToFd(int fd, std::string_view bytes);

// One line on standard error, written in one piece so that lines of
// different threads never interleave. Never throws.
void WriteStderrLine(std::string_view line);

// From here on, text written to std::cout goes to standard error (unbuffered)
// so that standard output carries only the machine-readable payload, which
// is written to descriptor 1 directly. Not undone.
void RedirectConsoleOutToStderr();

}  // namespace scrivette::host

#include <ext/stdio_filebuf.h>

#include <memory>
#include <ostream>
#include <string>

#include "platform/file_output.h"

namespace scrivette::host {

// A text stream over a descriptor this object owns (closed at the end).
class FdOutputStream {
 public:
  // Takes ownership of `fd`.
  explicit FdOutputStream(int fd);
  ~FdOutputStream();
  std::ostream& stream() { return stream_; }
  // Flushes and reports a failed write as IoError.
  void Flush();

 private:
  // Large enough that a big SVG costs few system calls.
  static constexpr size_t kBufferSize = 64 * 1024;
  __gnu_cxx::stdio_filebuf<char> buffer_;
  std::ostream stream_;
};

// The standard-output descriptor as a stream (a duplicate of descriptor 1,
// so the process's own standard output stays open).
std::unique_ptr<FdOutputStream> OpenStandardOutput();

// The SVG output file: written as it is produced, by the rules of
// platform/file_output.h (a regular target is replaced by rename on Commit,
// devices, FIFOs and descriptor links are written in place). Without Commit
// the target is left as it was.
class OutputFile {
 public:
  explicit OutputFile(const std::string& path) : out_(path) {}
  std::ostream& stream() { return out_; }
  void Commit() { out_.Commit(); }

 private:
  platform::AtomicFileStream out_;
};

// A path as it may be shown on a terminal: control characters (C0, DEL, C1)
// and bytes that are not UTF-8 are written as \xNN, so that a file name can
// neither move the cursor nor change colours in a "Generated: " line.
std::string DisplayPath(std::string_view path);

}  // namespace scrivette::host
