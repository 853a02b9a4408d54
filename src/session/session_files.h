// File writes of the session subsystem. Session files are private to the
// user (0600 in 0700 directories). Files that readers may see while they
// change are streamed to "<target>.<32 hex digits>.tmp" beside the target
// and renamed over it, so a reader finds the old or the new file, never
// half of one; a link at the target is replaced, not followed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace scrivette::session {

inline constexpr mode_t kPrivateFileMode = 0600;

// Access to a file or directory was refused. The session answers it with
// its own error code ("permission_denied"); elsewhere it is an IoError.
class AccessDeniedError : public IoError {
 public:
  using IoError::IoError;
};

// Throws AccessDeniedError for EACCES and EPERM, IoError otherwise.
[[noreturn]] void ThrowFileError(const std::string& what, const std::filesystem::path& path, int error_number);

class ReplacingFileWriter {
 public:
  // Opens the temporary file (mode as given, before the umask).
  ReplacingFileWriter(std::filesystem::path target, mode_t mode);
  ~ReplacingFileWriter();  // removes the temporary file unless committed
  ReplacingFileWriter(const ReplacingFileWriter&) = delete;
  ReplacingFileWriter& operator=(const ReplacingFileWriter&) = delete;

  void Write(std::string_view bytes);
  // Closes the file and renames it over the target.
  void Commit();

  const std::filesystem::path& TemporaryPath() const { return temporary_; }

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  bool committed_ = false;
};

// Writes the whole file in place (created 0600, truncated when it exists,
// never through a link at the path).
void WriteFileInPlace(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file; throws IoError (AccessDeniedError when refused).
std::string ReadWholeFile(const std::filesystem::path& path);
// The same, or none when the file or a directory on its path is missing.
std::optional<std::string> ReadFileIfPresent(const std::filesystem::path& path);

}  // namespace scrivette::session
