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

// Writes a file under a temporary name in the same directory and renames it
// over the target on Commit, so readers never see half a file and an
// existing link at the target is replaced, not followed. A target that
// exists and is neither a regular file nor a link to one (a pipe, a device
// such as /dev/stdout) is written in place. Without Commit the temporary
// file is removed.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  std::ostream& stream() { return out_->stream(); }
  void Commit();

 private:
  std::string path_;
  std::string temp_path_;  // empty when writing in place
  std::unique_ptr<FdOutputStream> out_;
  bool committed_ = false;
};

}  // namespace scrivette::host
