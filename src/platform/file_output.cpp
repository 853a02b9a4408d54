/*
 * Writes output so that a regular target is either replaced whole or left as it was. The path is
 * first classified: regular and new files are written under a temporary name and renamed over the
 * target on Commit, while devices, pipes and descriptor paths are written in place, where nothing
 * can be undone. AtomicFile does this for bytes, AtomicFileStream puts a buffered stream on top of
 * it, and ToolOutputFile does it for an external tool that writes to a path. Without a Commit, the
 * destructors remove the temporary file and the target keeps its old content.
 */
#include "platform/file_output.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <vector>

#include "common/errors.h"
#include "common/ids.h"
#include "platform/paths.h"
#include "platform/temporary_paths.h"

namespace fs = std::filesystem;

namespace scrivette::platform {
namespace {

// Links followed before a path counts as a loop (the kernel's own limit).
constexpr int kMaxLinkHops = 40;
// Extensions longer than this are not format names; the temporary name then
// ends in ".tmp" so that it stays short.
constexpr size_t kMaxTempExtension = 16;

std::string Reason(int error) { return std::strerror(error); }

[[noreturn]] void Fail(const std::string& path, int error) {
  throw IoError("Could not write '" + path + "': " + Reason(error) + ".");
}

[[noreturn]] void Fail(const std::string& path, const std::string& why) {
  throw IoError("Could not write '" + path + "': " + why + ".");
}

fs::path ParentOf(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "/proc/<pid>/fd", "/proc/<pid>/task/<tid>/fd" (after realpath, "self"
// has become the pid). Returns whether it names a descriptor directory and
// whether it is this process's own.
bool IsDescriptorDirectory(const std::string& canonical, bool& own) {
  std::string_view rest = canonical;
  if (!rest.starts_with("/proc/")) return false;
  // For "/proc/42/task/43/fd" this leaves "42/task/43/fd": the pid is "42", the task part is cut
  // off after its number, and "/fd" must be all that remains.
  rest.remove_prefix(6);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view pid = rest.substr(0, slash);
  rest.remove_prefix(slash);
  if (!AllDigits(pid)) return false;
  if (rest.starts_with("/task/")) {
    rest.remove_prefix(6);
    size_t next = rest.find('/');
    if (next == std::string_view::npos || !AllDigits(rest.substr(0, next))) return false;
    rest.remove_prefix(next);
  }
  if (rest != "/fd") return false;
  own = pid == std::to_string(::getpid());
  return true;
}

std::string CanonicalDirectory(const fs::path& dir) {
  char buffer[PATH_MAX];
  // An empty result means the directory could not be resolved, for example because it does not
  // exist yet; the caller then goes on to lstat.
  if (::realpath(dir.c_str(), buffer) == nullptr) return {};
  return buffer;
}

std::string ExtensionOf(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  return ext.size() > kMaxTempExtension ? std::string() : ext;
}

// Creates a new file under a fresh temporary name in `dir` (O_EXCL, never
// through a link). Returns the descriptor and sets `temp_path`.
int CreateTemporary(const fs::path& dir, std::string_view extension, mode_t mode,
                    const std::string& target, std::string& temp_path) {
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = dir / TemporarySiblingName(extension);
    // Listed as it is created, so that a forced exit removes it too.
    int fd = CreateListedFile(candidate, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      temp_path = candidate.string();
      return fd;
    }
    // A name already taken is tried again under a new one, nine attempts in all; any other error
    // ends the search at once.
    if (errno != EEXIST || attempt >= 8) Fail(target, errno);
  }
}

void WriteAll(int fd, std::string_view bytes, const std::string& target) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail(target, errno);
    }
    // A write may take only part of the bytes, so the loop goes on with the rest.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Permission bits a finished replacement gets: an exact mode when asked,
// else the replaced file's own bits (set-id bits are not carried over to
// new content). Nothing for a new file: it keeps the umask's.
std::optional<mode_t> FinalMode(const OutputTarget& target, std::optional<mode_t> exact) {
  if (exact) return *exact;
  // Mode 04755 becomes 0755, for example.
  if (target.existing_mode) return *target.existing_mode & 0777;
  return std::nullopt;
}

// Opens an in-place target for writing.
int OpenInPlace(const OutputTarget& target) {
  if (target.own_descriptor >= 0) {
    // A duplicate, so that closing it leaves the caller's descriptor open. The minimum of 3 keeps
    // it off standard input, output and error, even when one of those is closed.
    int fd = ::fcntl(target.own_descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) Fail(target.path, errno);
    return fd;
  }
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  struct stat st{};
  // A regular file reached through another process's descriptor link is
  // rewritten from its start, as a shell's redirection would.
  if (::stat(target.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) flags |= O_TRUNC;
  int fd;
  // Opening a FIFO can block until a reader comes, and a signal may interrupt that wait.
  do {
    fd = ::open(target.path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Fail(target.path, errno);
  return fd;
}

}  // namespace

std::string TemporarySiblingName(std::string_view extension) {
  if (extension.empty() || extension.size() > kMaxTempExtension) extension = ".tmp";
  // The leading dot keeps the file out of ordinary listings; the random part makes clashes between
  // writers in one folder unlikely.
  return ".scv-" + NewHexId().substr(0, 16) + std::string(extension);
}

// Follows links one at a time instead of leaving it to the kernel, so that a link such as
// /dev/stdout is noticed when it reaches a descriptor directory. The result keeps the caller's
// path, so a later rename replaces a link itself and not the file it leads to.
OutputTarget ClassifyOutputTarget(const std::string& path) {
  if (path.empty()) throw IoError("Could not write '': the path is empty.");
  OutputTarget target;
  target.path = path;
  fs::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    const fs::path parent = ParentOf(current);
    const std::string canonical = CanonicalDirectory(parent);
    bool own = false;
    // Tested before lstat, because entries of a descriptor directory are links too, and the text
    // of one for a pipe is not a path that could be followed.
    if (!canonical.empty() && IsDescriptorDirectory(canonical, own)) {
      target.kind = OutputTarget::Kind::kInPlace;
      if (own) {
        const std::string name = current.filename().string();
        if (!AllDigits(name)) Fail(path, "not a descriptor");
        const int fd = std::stoi(name);
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) Fail(path, "the descriptor is not open");
        target.own_descriptor = fd;
      }
      return target;
    }
    struct stat st{};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return target;  // a new file (or a dangling link, replaced)
      Fail(path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      // Some links, those in /proc among them, report size 0; the buffer then falls back to the
      // longest path.
      std::vector<char> buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
      if (n < 0) Fail(path, errno);
      fs::path next(std::string(buffer.data(), static_cast<size_t>(n)));
      // A relative link counts from the folder that holds it: "out/a.svg" pointing to "b.svg"
      // leads to "out/b.svg".
      current = next.is_absolute() ? next : parent / next;
      continue;
    }
    if (S_ISDIR(st.st_mode)) Fail(path, "it is a directory");
    if (S_ISREG(st.st_mode)) {
      target.existing_mode = st.st_mode & 07777;
      return target;
    }
    target.kind = OutputTarget::Kind::kInPlace;  // a device, a FIFO, a socket
    return target;
  }
  Fail(path, ELOOP);
}

// Tells early whether a write could work, without creating or opening anything. The answer can be
// outdated by the time of the real write, which reports its own errors.
void CheckOutputPath(const std::string& path) {
  const OutputTarget target = ClassifyOutputTarget(path);
  if (target.kind == OutputTarget::Kind::kInPlace) {
    if (target.own_descriptor >= 0) {
      const int flags = ::fcntl(target.own_descriptor, F_GETFL);
      if ((flags & O_ACCMODE) == O_RDONLY) Fail(path, "the descriptor is open for reading only");
      return;
    }
    if (::access(path.c_str(), W_OK) != 0) Fail(path, errno);
    return;
  }
  fs::path full = fs::absolute(fs::path(path));
  fs::path dir = full.parent_path();
  // Climbs to the nearest folder that exists, since missing ones are not an error here: for
  // "/a/b/c/x.svg" with only "/a" present, "/a" must be a writable directory.
  while (!dir.empty()) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) Fail(path, "'" + dir.string() + "' is not a directory");
      if (::access(dir.c_str(), W_OK | X_OK) != 0) Fail(path, errno);
      break;
    }
    if (errno != ENOENT) Fail(path, errno);
    // The parent of the root is the root itself, so without this stop the loop would not end.
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  const std::string name = full.filename().string();
  long max_name = dir.empty() ? -1 : ::pathconf(dir.c_str(), _PC_NAME_MAX);
  // No limit reported, or no folder to ask about: the system's usual one applies.
  if (max_name <= 0) max_name = NAME_MAX;
  if (name.size() > static_cast<size_t>(max_name)) Fail(path, ENAMETOOLONG);
}

bool IsSameExistingFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Device and inode together identify a file, so two hard links, or a link and its target, count
  // as the same. A path that cannot be read counts as different.
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// --- AtomicFile ------------------------------------------------------------

AtomicFile::AtomicFile(const std::string& path, std::optional<mode_t> exact_mode)
    : target_(ClassifyOutputTarget(path)), exact_mode_(exact_mode) {
  if (target_.kind == OutputTarget::Kind::kInPlace) {
    fd_ = OpenInPlace(target_);
    return;
  }
  const mode_t create_mode = exact_mode ? *exact_mode : 0666;
  // In the target's own folder, because rename works only within one file system.
  fd_ = CreateTemporary(ParentOf(path), ".tmp", create_mode, path, temp_path_);
  // The umask has trimmed the mode given at creation, so the wanted bits are set again explicitly.
  if (auto mode = FinalMode(target_, exact_mode); mode && ::fchmod(fd_, *mode) != 0) {
    // Kept before the clean-up calls can change errno. The clean-up is done here because a
    // constructor that throws gets no destructor call.
    const int error = errno;
    ::close(fd_);
    ::unlink(temp_path_.c_str());
    fd_ = -1;
    Fail(path, error);
  }
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
  if (!temp_path_.empty()) UnregisterTemporaryPath(temp_path_);
}

void AtomicFile::Write(std::string_view bytes) {
  if (fd_ < 0) Fail(target_.path, EBADF);
  WriteAll(fd_, bytes, target_.path);
}

void AtomicFile::Commit() {
  if (done_) return;
  const int fd = fd_;
  // Cleared first, so that the destructor does not close the number again when this close fails.
  fd_ = -1;
  // Some file systems report a failed write only on close, so this comes before the rename, while
  // the old target is still intact. After EINTR Linux has already released the descriptor, so that
  // is not treated as a failure.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
    const int error = errno;
    if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    done_ = true;
    Fail(target_.path, error);
  }
  if (!temp_path_.empty() && ::rename(temp_path_.c_str(), target_.path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp_path_.c_str());
    done_ = true;
    Fail(target_.path, error);
  }
  done_ = true;
}

// --- AtomicFileStream ------------------------------------------------------

class AtomicFileStream::Buffer : public std::streambuf {
 public:
  explicit Buffer(AtomicFile& file) : file_(file), data_(kSize) {
    setp(data_.data(), data_.data() + data_.size());
  }
  // Throws IoError from the file.
  void Drain() {
    const std::ptrdiff_t n = pptr() - pbase();
    // The buffer is reset only after the write; if it throws, the pointers stay as they were.
    if (n > 0) file_.Write(std::string_view(pbase(), static_cast<size_t>(n)));
    setp(data_.data(), data_.data() + data_.size());
  }

 protected:
  // Called when the buffer is full: empties it, then stores the character that did not fit. An
  // IoError becomes end-of-file, which makes the stream set its bad bit.
  int_type overflow(int_type ch) override {
    try {
      Drain();
    } catch (const IoError&) {
      return traits_type::eof();
    }
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(ch);
      pbump(1);
    }
    return traits_type::not_eof(ch);
  }
  std::streamsize xsputn(const char* s, std::streamsize count) override {
    // A block of 65536 bytes or more skips the buffer; what was buffered goes out first to keep
    // the order.
    if (count >= static_cast<std::streamsize>(data_.size())) {
      try {
        Drain();
        file_.Write(std::string_view(s, static_cast<size_t>(count)));
      } catch (const IoError&) {
        return 0;
      }
      return count;
    }
    return std::streambuf::xsputn(s, count);
  }
  int sync() override {
    try {
      Drain();
    } catch (const IoError&) {
      return -1;
    }
    return 0;
  }

 private:
  // Large enough that a big document costs few system calls.
  static constexpr size_t kSize = 64 * 1024;
  AtomicFile& file_;
  std::vector<char> data_;
};

AtomicFileStream::AtomicFileStream(const std::string& path, std::optional<mode_t> exact_mode)
    : std::ostream(nullptr),
      file_(std::make_unique<AtomicFile>(path, exact_mode)),
      buffer_(std::make_unique<Buffer>(*file_)) {
  // The base is built before the buffer exists, so it starts with no buffer and the bad bit set;
  // setting the buffer here also clears that state.
  rdbuf(buffer_.get());
}

// Detached before the members are destroyed. Text still in the buffer is dropped, not written, so
// only Commit finishes the file.
AtomicFileStream::~AtomicFileStream() { rdbuf(nullptr); }

void AtomicFileStream::Commit() {
  // Earlier write errors were turned into stream state, so a failed stream must not replace the
  // target with part of its content.
  if (!*this) throw IoError("Could not write '" + file_->path() + "'.");
  buffer_->Drain();  // throws with the reason
  file_->Commit();
}

// --- ToolOutputFile --------------------------------------------------------

ToolOutputFile::ToolOutputFile(const std::string& target, std::optional<mode_t> exact_mode)
    : target_(ClassifyOutputTarget(target)), exact_mode_(exact_mode) {
  // The temporary name keeps the target's ending, such as ".svg", for tools that choose their
  // format by it.
  const std::string extension = ExtensionOf(target);
  int fd;
  if (target_.kind == OutputTarget::Kind::kInPlace) {
    // The result is copied into the target later, so it can lie in the temporary folder, readable
    // by its owner only.
    fd = CreateTemporary(TempDirectory(), extension, 0600, target, temp_path_);
  } else {
    // Reserved now so that an unwritable folder fails before the tool runs.
    fd = CreateTemporary(ParentOf(target), extension, exact_mode ? *exact_mode : 0666, target,
                         temp_path_);
  }
  ::close(fd);
}

ToolOutputFile::~ToolOutputFile() {
  if (!done_ && !temp_path_.empty()) ::unlink(temp_path_.c_str());
  if (!temp_path_.empty()) UnregisterTemporaryPath(temp_path_);
}

void ToolOutputFile::Commit() {
  if (done_) return;
  // Set before the work, so a Commit that failed is not repeated; the guard below removes the
  // temporary file on every way out except a successful rename.
  done_ = true;
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temp_path_};
  // The tool may have replaced the reserved file; never follow a link here.
  int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) Fail(target_.path, errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_temp{fd};
  if (target_.kind == OutputTarget::Kind::kInPlace) {
    int out = OpenInPlace(target_);
    struct Close close_out{out};
    std::vector<char> block(1 << 16);
    for (;;) {
      ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail(target_.path, errno);
      }
      if (n == 0) break;
      // Bytes already copied stay in the target if a later read or write fails.
      WriteAll(out, std::string_view(block.data(), static_cast<size_t>(n)), target_.path);
    }
    return;
  }
  // Set through the descriptor, so the mode reaches the file that the tool left there, even if it
  // replaced the reserved one.
  if (auto mode = FinalMode(target_, exact_mode_); mode && ::fchmod(fd, *mode) != 0) {
    Fail(target_.path, errno);
  }
  if (::rename(temp_path_.c_str(), target_.path.c_str()) != 0) Fail(target_.path, errno);
  // After the rename the temporary name no longer exists, so there is nothing left to remove.
  remove.keep = true;
}

int OpenRunLongOutput(const std::string& path, bool exclusive) {
  if (exclusive) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno == EEXIST) Fail(path, "it already exists");
      Fail(path, errno);
    }
    return fd;
  }
  AtomicFile file(path);
  // Taken before Commit closes the original. The duplicate refers to the same file, so after the
  // rename the caller goes on writing to it under its final name, and has to close it.
  const int fd = ::fcntl(file.descriptor(), F_DUPFD_CLOEXEC, 3);
  if (fd < 0) Fail(path, errno);
  file.Commit();
  return fd;
}

void WriteFileAtomic(const fs::path& path, std::string_view bytes,
                     std::optional<mode_t> exact_mode) {
  // If the write throws, Commit is not reached and the destructor removes the temporary file.
  AtomicFile file(path.string(), exact_mode);
  file.Write(bytes);
  file.Commit();
}

}  // namespace scrivette::platform
