/*
 * Finds the program's per-user, temporary and runtime locations from the environment and reads
 * whole files. The data and runtime lookups accept absolute paths only and otherwise use a
 * fallback. RuntimeDirectory also passes its result through EnsurePrivateDirectory, so a caller
 * gets a checked directory or an IoError.
 */
#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "common/ids.h"
#include "platform/temporary_paths.h"

namespace fs = std::filesystem;

namespace scrivette::platform {
namespace {

// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string ErrnoText() { return std::strerror(errno); }

}  // namespace

// With HOME=/root and no XDG_DATA_HOME the result is /root/.local/share/scrivette.
fs::path DataDirectory() {
  std::string base = EnvOr("XDG_DATA_HOME", "");
  if (base.empty() || base.front() != '/') {
    std::string home = EnvOr("HOME", "");
    if (home.empty() || home.front() != '/') {
      // Without HOME the account database still knows; never fall back to
      // a path relative to the current directory.
      const passwd* pw = getpwuid(geteuid());
      home = (pw && pw->pw_dir && pw->pw_dir[0] == '/') ? pw->pw_dir : "/tmp";
    }
    base = (fs::path(home) / ".local" / "share").string();
  }
  return fs::path(base) / "scrivette";
}

fs::path TempDirectory() { return fs::path(EnvOr("TMPDIR", "/tmp")); }

void EnsurePrivateDirectory(const fs::path& dir) {
  struct stat st;
  // Every session command looks at the runtime directory; once it is there
  // as it should be, one look is enough.
  if (lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0) {
    return;
  }
  std::error_code ec;
  // The error is dropped on purpose: if a parent is still missing, the mkdir below fails and
  // reports it.
  fs::create_directories(dir.parent_path(), ec);
  // mkdir sets the mode at creation, so the directory is never open to others, not even briefly.
  // EEXIST is accepted because the checks below judge whatever is there.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw IoError("Unable to create directory " + dir.string() + ": " + ErrnoText());
  // lstat does not follow a link, so a symbolic link at `dir` fails the directory test even when
  // it points to a directory.
  if (lstat(dir.c_str(), &st) != 0)
    throw IoError("Unable to inspect directory " + dir.string() + ": " + ErrnoText());
  if (!S_ISDIR(st.st_mode))
    throw IoError("Not a directory: " + dir.string());
  if (st.st_uid != geteuid())
    throw IoError("Directory is not owned by the current user: " + dir.string());
  // 077 covers the group and other bits: 0755 leaves 055 and is restricted to 0700.
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0)
    throw IoError("Unable to restrict directory " + dir.string() + ": " + ErrnoText());
}

fs::path RuntimeDirectory() {
  std::string runtime = EnvOr("XDG_RUNTIME_DIR", "");
  fs::path dir = (!runtime.empty() && runtime.front() == '/')
                     ? fs::path(runtime) / "scrivette"
                     : fs::path("/tmp") / ("scrivette-" + std::to_string(geteuid()));
  EnsurePrivateDirectory(dir);
  return dir;
}

// Gives an empty path when the link cannot be read, and ExecutableDirectory is then empty too.
fs::path ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path ExecutableDirectory() { return ExecutablePath().parent_path(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Unable to read " + path.string() + ": " + ErrnoText());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw IoError("Unable to read " + path.string());
  return ss.str();
}

}  // namespace scrivette::platform
