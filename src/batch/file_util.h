// File access of the batch documents and the asset store: failures as
// IoError with the path named, reads that can refuse links, and files
// written under a temporary name and renamed over their target.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scrivette::batch {

// IoError for a failed call on `path` with `error` (an errno value).
[[noreturn]] void ThrowFileError(std::string_view path, int error);

// Streams a file's bytes to `sink` in chunks. With `no_follow` a path that
// is a symbolic link is refused (ELOOP) instead of read through.
void ReadFileChunks(const std::string& path, const std::function<void(std::string_view)>& sink,
                    bool no_follow = false, std::stop_token stop = {});
std::string ReadWholeFile(const std::string& path, std::stop_token stop = {});

// A new file at `temp_path` (never an existing one, never through a link),
// listed for removal by a forced exit and removed unless committed. New
// files follow the umask; a committed file takes the mode of a regular file
// it replaces.
class TempFile {
 public:
  explicit TempFile(std::string temp_path);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  void Write(std::string_view bytes);
  // Closes the file; later writes fail.
  void Close();
  // Closes the file and renames it over `target` (a link there is replaced,
  // not followed).
  void CommitTo(const std::string& target);

 private:
  std::string path_;
  int fd_ = -1;
  bool done_ = false;
};

// Copies `from` (never read through a link) to `to`, which must not exist
// yet; a copy that cannot be completed is removed again.
void CopyFileExclusive(const std::string& from, const std::string& to);

// Writes `bytes` to `target` through "<target>.<32 hex digits>.tmp".
void WriteFileReplacing(const std::string& target, std::string_view bytes);

}  // namespace scrivette::batch
