/*
 * Wraps POSIX file calls so that a failed one surfaces as an exception carrying the path. One
 * chunk loop does the reading for both the whole-file read and the exclusive copy. Replacing a
 * file follows a fixed order: create a temporary, write it, close it, take over the old mode,
 * rename. Until the rename succeeds the target keeps its old content, and the destructor deletes
 * the leftover.
 */
#include "batch/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/ids.h"
#include "platform/temporary_paths.h"

namespace scrivette::batch {

void ThrowFileError(std::string_view path, int error) {
  std::string p(path);
  if (error == ENOENT) throw IoError("Could not find file '" + p + "'.");
  if (error == EACCES || error == EPERM) throw IoError("Access to the path '" + p + "' is denied.");
  if (error == ELOOP) throw IoError("The path '" + p + "' is a symbolic link.");
  throw IoError(std::string(std::strerror(error)) + ": '" + p + "'");
}

void ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& sink, bool no_follow,
                    std::stop_token stop) {
  int flags = O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) ThrowFileError(path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // open() with O_RDONLY succeeds on a directory, so it is turned away here, before the first
  // read.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) ThrowFileError(path, EISDIR);
  char buffer[64 * 1024];
  while (true) {
    if (stop.stop_requested()) throw OperationCanceled();
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(path, errno);
    }
    if (n == 0) break;
    sink(std::string_view(buffer, static_cast<size_t>(n)));
  }
}

std::string ReadWholeFile(const std::string& path, std::stop_token stop) {
  std::string out;
  ReadFileChunks(path, [&](std::string_view chunk) { out.append(chunk); }, false, stop);
  return out;
}

TempFile::TempFile(std::string temp_path) : path_(std::move(temp_path)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // A throw here skips the destructor, so a file that already existed under this name is not
  // unlinked.
  if (fd_ < 0) ThrowFileError(path_, errno);
  platform::RegisterTemporaryPath(path_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(path_.c_str());
  platform::UnregisterTemporaryPath(path_);
}

void TempFile::Write(std::string_view bytes) {
  if (fd_ < 0) ThrowFileError(path_, EBADF);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowFileError(path_, errno);
    }
    // write() may take fewer bytes than offered: of 100 bytes with 60 taken, the last 40 go round
    // again.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TempFile::Close() {
  if (fd_ < 0) return;
  int fd = fd_;
  // Cleared before close() so that the destructor cannot close the same descriptor number twice,
  // even when close() fails.
  fd_ = -1;
  if (::close(fd) != 0) ThrowFileError(path_, errno);
}

void TempFile::CommitTo(const std::string& target) {
  Close();
  struct stat st{};
  // The mode is set before the rename, so the target does not appear with a different one first.
  // Because of lstat() a link fails the S_ISREG test and its mode is not copied.
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(path_.c_str(), st.st_mode & 07777);
  if (::rename(path_.c_str(), target.c_str()) != 0) ThrowFileError(target, errno);
  done_ = true;
}

void WriteFileReplacing(const std::string& target, std::string_view bytes) {
  TempFile temp(target + "." + NewHexId() + ".tmp");
  temp.Write(bytes);
  temp.CommitTo(target);
}

void CopyFileExclusive(const std::string& from, const std::string& to) {
  int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  // Stays outside the try block: when `to` already exists, it must not reach the unlink below.
  if (fd < 0) ThrowFileError(to, errno);
  try {
    ReadFileChunks(
        from,
        [&](std::string_view chunk) {
          while (!chunk.empty()) {
            ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ThrowFileError(to, errno);
            chunk.remove_prefix(static_cast<size_t>(n));
          }
        },
        /*no_follow=*/true);
    if (::close(fd) != 0) {
      // Marks the descriptor as spent for the catch block, which would otherwise close it again.
      fd = -1;
      ThrowFileError(to, errno);
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(to.c_str());
    throw;
  }
}

}  // namespace scrivette::batch
