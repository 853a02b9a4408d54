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

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include "common/ids.h"
#include "platform/temporary_paths.h"

namespace scrivette::host {

FdOutputStream::FdOutputStream(int fd)
    : buffer_(fd, std::ios::out | std::ios::binary, kBufferSize), stream_(&buffer_) {}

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

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  namespace fs = std::filesystem;
  struct stat st{};
  bool write_in_place = ::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
  int fd;
  if (write_in_place) {
    fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } else {
    fs::path target(path_);
    fs::path dir = target.parent_path();
    temp_path_ = (dir / ("." + target.filename().string() + ".tmp-" + NewHexId())).string();
    fd = ::open(temp_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  }
  if (fd < 0) {
    throw IoError("Could not write '" + path_ + "': " + std::strerror(errno));
  }
  if (!temp_path_.empty()) platform::RegisterTemporaryPath(temp_path_);
  out_ = std::make_unique<FdOutputStream>(fd);
}

OutputFile::~OutputFile() {
  if (!temp_path_.empty()) platform::UnregisterTemporaryPath(temp_path_);
  if (committed_) return;
  out_.reset();
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void OutputFile::Commit() {
  out_->Flush();
  out_.reset();
  if (!temp_path_.empty() && ::rename(temp_path_.c_str(), path_.c_str()) != 0) {
    int error = errno;
    ::unlink(temp_path_.c_str());
    committed_ = true;
    throw IoError("Could not write '" + path_ + "': " + std::strerror(error));
  }
  committed_ = true;
}

}  // namespace scrivette::host
