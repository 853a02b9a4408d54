/*
 * Picks and maintains the place for throw-away pictures under a per-user root in the temporary
 * directory. CreateInspectPath drives the rest: it works out the root from the cleaned user name,
 * makes it private, sweeps old entries and then creates a fresh directory for the one picture. The
 * sweep derives the same root from the same optional temporary directory, so a caller using its
 * own must pass it to both. There is no state in memory; the age of an entry is read from the file
 * system's modification times.
 */
#include "session/session_inspect.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/ids.h"
#include "common/text.h"
#include "platform/paths.h"
#include "secrets/text_classes.h"
#include "session/session_files.h"

namespace scrivette::session {
namespace {

namespace fs = std::filesystem;

// The effective user's account entry comes first and USER is the fallback. With neither, the empty
// result becomes "shared" in SanitizeUserName.
std::optional<std::string> CurrentUserName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  if (const char* user = std::getenv("USER")) return user;
  return std::nullopt;
}

bool KeepsInName(char32_t cp) {
  return cp == '-' || cp == '.' || cp == '_' || secrets::IsLetterOrDigitCodePoint(cp);
}

// The last change of an entry, never following a link.
std::optional<SessionTime> ModifiedAt(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto since_epoch = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return SessionTime::FromSystemClock(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

// A directory is as recent as the newest of itself and what is directly
// inside it.
std::optional<SessionTime> LastActivity(const fs::directory_entry& entry) {
  std::optional<SessionTime> last = ModifiedAt(entry.path());
  if (!last) return std::nullopt;
  std::error_code ec;
  // is_directory follows links, so the link test has to come first; otherwise a link to a
  // directory would be opened and the age taken from its target's contents.
  if (!entry.is_symlink(ec) && entry.is_directory(ec)) {
    fs::directory_iterator it(entry.path(), ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      if (auto inner = ModifiedAt(it->path())) last = std::max(*last, *inner);
    }
  }
  return last;
}

}  // namespace

// Turns a user name into a single path component. Code points other than letters, digits, '-', '.'
// and '_' become '_', so "Jo Doe." gives "Jo_Doe." and, once the ends are trimmed, "Jo_Doe".
std::string SessionInspectFiles::SanitizeUserName(const std::optional<std::string>& name) {
  if (!name || text::IsBlank(*name)) return "shared";
  std::string_view trimmed = text::Trim(*name);
  std::string out;
  size_t pos = 0;
  char32_t cp = 0;
  while (text::NextCodePoint(trimmed, pos, cp)) {
    if (text::Utf16Units(cp) == 2) {
      // Each half of a pair is no letter on its own.
      out += "__";
    } else if (KeepsInName(cp)) {
      text::AppendUtf8(out, cp);
    } else {
      out += '_';
    }
  }
  // Stripping dots and underscores from the ends leaves no name such as ".."; "../x" becomes
  // ".._x" and then "x". A name made of nothing else falls back to "shared".
  size_t begin = out.find_first_not_of("._ ");
  if (begin == std::string::npos) return "shared";
  size_t end = out.find_last_not_of("._ ");
  out = out.substr(begin, end - begin + 1);
  size_t keep = text::Utf8PrefixBytesForUtf16(out, kMaxUserNameUnits);
  out.resize(keep);
  return out;
}

fs::path SessionInspectFiles::GetInspectRoot(const std::optional<fs::path>& temporary_root) {
  fs::path temp = temporary_root.value_or(platform::TempDirectory());
  return temp / ("scrivette-inspect-" + SanitizeUserName(CurrentUserName()));
}

void SessionInspectFiles::HardenPrivateDirectory(const fs::path& path) { platform::EnsurePrivateDirectory(path); }

void SessionInspectFiles::HardenPrivateFile(const fs::path& path) {
  if (::chmod(path.c_str(), kPrivateFileMode) != 0) ThrowFileError("Cannot restrict", path, errno);
}

fs::path SessionInspectFiles::CreateInspectPath(const std::optional<fs::path>& temporary_root,
                                                std::optional<SessionTime> now) {
  fs::path root = GetInspectRoot(temporary_root);
  HardenPrivateDirectory(root);
  SweepStaleInspectFiles(now.value_or(SessionTime::Now()), temporary_root);
  fs::path directory = root / ("inspect-" + NewHexId());
  // mkdir fails if the name already exists, so a directory that is already there is never taken
  // over for a new picture.
  if (::mkdir(directory.c_str(), 0700) != 0) ThrowFileError("Cannot create", directory, errno);
  HardenPrivateDirectory(directory);
  return directory / "inspect.svg";
}

int SessionInspectFiles::SweepStaleInspectFiles(SessionTime now, const std::optional<fs::path>& temporary_root,
                                                std::chrono::seconds max_age) {
  fs::path root = GetInspectRoot(temporary_root);
  struct stat st {};
  // Only a real directory of this user is swept; anything else in its place
  // is not ours to delete from.
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return 0;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return 0;
  int removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::optional<SessionTime> last = LastActivity(*it);
    if (!last) continue;
    // An entry exactly max_age old is removed. One with a time later than now gives a negative
    // difference and stays, provided max_age is not negative.
    if (now.Ticks() - last->Ticks() < max_age.count() * SessionTime::kTicksPerSecond) continue;
    std::error_code remove_error;
    // remove_all takes links away as links; nothing behind them is touched.
    fs::remove_all(it->path(), remove_error);
    if (!remove_error) ++removed;
  }
  return removed;
}

}  // namespace scrivette::session
