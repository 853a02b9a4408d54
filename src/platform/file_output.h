// How the program writes the files a user names. A regular file (or a path
// that does not exist yet) is written under a short temporary name in the
// same directory and renamed over the target only once it is complete, so
// a failure or a cancellation never leaves a half-written or emptied file
// and an existing symbolic link at the target is replaced, never written
// through. Devices, FIFOs and descriptor links (/dev/stdout,
// /proc/self/fd/N) are written in place: renaming over them would destroy
// the link and send the output nowhere. New files follow the umask; a
// replaced file keeps its permission bits unless the caller asks for an
// exact mode (files that may hold secrets).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace scrivette::platform {

struct OutputTarget {
  enum class Kind { kReplace, kInPlace };
  Kind kind = Kind::kReplace;
  // The path as given: for kReplace the name that the finished file takes
  // (a link there is replaced), for kInPlace the name that is opened.
  std::string path;
  // In place through one of this process's own descriptors (/dev/stdout,
  // /proc/self/fd/1): written through a duplicate, so offsets and append
  // mode stay the shell's.
  int own_descriptor = -1;
  // The permission bits of the regular file that is being replaced.
  std::optional<mode_t> existing_mode;
};

// Follows the path's links without writing anything. Throws IoError for a
// directory, a link loop or a descriptor link to a closed descriptor.
OutputTarget ClassifyOutputTarget(const std::string& path);

// Fails early (IoError naming the path and the reason) when `path` cannot
// be written: a directory, a name too long for its file system, a directory
// that exists but does not let us create files, an in-place target we may
// not write. Creates nothing; missing parent directories are fine when the
// nearest existing one is writable.
void CheckOutputPath(const std::string& path);

// Whether two paths name the same existing file (after links).
bool IsSameExistingFile(const std::string& a, const std::string& b);

// The short temporary name used beside a target: ".scv-" and 16 hex digits,
// then `extension` (".tmp" when empty or unreasonably long). Short enough
// that every target name its file system allows can be written.
std::string TemporarySiblingName(std::string_view extension = {});

// One file being written. Without Commit nothing replaces the target and
// the temporary file is removed.
class AtomicFile {
 public:
  // `exact_mode`: permission bits the finished file gets whether it is new
  // or replaces another (0600 for files that may hold secrets). Without it
  // new files follow the umask and replaced ones keep their mode.
  explicit AtomicFile(const std::string& path, std::optional<mode_t> exact_mode = std::nullopt);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Writes every byte; throws IoError.
  void Write(std::string_view bytes);
  // Closes the file and moves it into place; throws IoError (the target is
  // then unchanged).
  void Commit();
  const std::string& path() const { return target_.path; }
  bool in_place() const { return target_.kind == OutputTarget::Kind::kInPlace; }
  int descriptor() const { return fd_; }

 private:
  OutputTarget target_;
  std::optional<mode_t> exact_mode_;
  std::string temp_path_;
  int fd_ = -1;
  bool done_ = false;
};

// An output stream over an AtomicFile, buffered in large blocks.
class AtomicFileStream : public std::ostream {
 public:
  explicit AtomicFileStream(const std::string& path,
                            std::optional<mode_t> exact_mode = std::nullopt);
  ~AtomicFileStream() override;
  // Flushes, then AtomicFile::Commit. Throws IoError.
  void Commit();

 private:
  class Buffer;
  std::unique_ptr<AtomicFile> file_;
  std::unique_ptr<Buffer> buffer_;
};

// The file an external tool writes for a target: a reserved temporary name
// beside a replaced target (with the target's extension, which tools read
// the format from), or in the temporary directory for an in-place target.
// Commit renames it over the target, or copies its bytes into the device or
// descriptor; without Commit it is removed and the target is untouched.
class ToolOutputFile {
 public:
  explicit ToolOutputFile(const std::string& target,
                          std::optional<mode_t> exact_mode = std::nullopt);
  ~ToolOutputFile();
  ToolOutputFile(const ToolOutputFile&) = delete;
  ToolOutputFile& operator=(const ToolOutputFile&) = delete;

  // Where the tool is told to write.
  const std::string& path() const { return temp_path_; }
  void Commit();

 private:
  OutputTarget target_;
  std::optional<mode_t> exact_mode_;
  std::string temp_path_;
  bool done_ = false;
};

// A descriptor for a file that is written for the whole run (a log): a
// new or regular path is created empty under a temporary name and renamed
// into place at once, so an existing link there is replaced and readers can
// follow it while it grows; a device or descriptor link is opened in place.
// With `exclusive` an existing path fails instead. Throws IoError.
int OpenRunLongOutput(const std::string& path, bool exclusive);

// The whole of `bytes` as the file `path`, by the rules above. Throws IoError.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                     std::optional<mode_t> exact_mode = std::nullopt);

}  // namespace scrivette::platform
