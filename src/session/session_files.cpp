/*
 * Reads and writes whole files through raw descriptors and turns errno values into exceptions. A
 * ReplacingFileWriter is used in the order construct, Write as often as needed, Commit; dropping
 * it before Commit succeeds removes the temporary file and leaves the target as it was.
 * WriteFileInPlace has no such step, so a failure can leave a partly written file.
 */
#include "session/session_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/ids.h"

namespace scrivette::session {

// The error number comes in by value, so building the message cannot disturb it.
void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error_number) {
  std::string message = what + " '" + path.string() + "': " + std::strerror(error_number);
  if (error_number == EACCES || error_number == EPERM) throw AccessDeniedError(message);
  throw IoError(message);
}

namespace {

void WriteAll(int fd, std::string_view bytes, const std::filesystem::path& path) {
  // A single write may take fewer bytes than offered: if 4 of 10 are taken, the next round offers
  // the other 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError("Cannot write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ReplacingFileWriter::ReplacingFileWriter(std::filesystem::path target, mode_t mode) : target_(std::move(target)) {
  temporary_ = target_;
  // Staying in the target's directory keeps both names on one file system, which rename needs.
  temporary_ += "." + NewHexId() + ".tmp";
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd_ < 0) ThrowFileError("Cannot create", temporary_, errno);
}

ReplacingFileWriter::~ReplacingFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacingFileWriter::Write(std::string_view bytes) { WriteAll(fd_, bytes, temporary_); }

void ReplacingFileWriter::Commit() {
  int fd = fd_;
  // Cleared before the close, so the destructor does not close the same number again when the
  // close fails and throws.
  fd_ = -1;
  if (::close(fd) != 0) ThrowFileError("Cannot write", temporary_, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) ThrowFileError("Cannot replace", target_, errno);
  // Set only after the rename, so a failed close or rename still has the destructor unlink the
  // temporary file.
  committed_ = true;
}

void WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) ThrowFileError("Cannot write", path, errno);
  try {
    WriteAll(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) ThrowFileError("Cannot write", path, errno);
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::optional<std::string> text = ReadFileIfPresent(path);
  // A missing directory on the path is reported as ENOENT too, since the empty result does not
  // tell the two apart.
  if (!text) ThrowFileError("Cannot read", path, ENOENT);
  return std::move(*text);
}

std::optional<std::string> ReadFileIfPresent(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
  if (fd < 0) ThrowFileError("Cannot read", path, errno);
  std::string out;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int error_number = errno;
      ::close(fd);
      ThrowFileError("Cannot read", path, error_number);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace scrivette::session
