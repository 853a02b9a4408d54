// Where `session inspect` puts its throw-away pictures: a per-user root in
// the temporary directory, one fresh directory per inspection, entries
// swept once they are a day old. The temporary directory is shared by every
// user, so the root is created 0700 and must be a real directory owned by
// the current user, and the sweep removes links without following them.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "session/session_time.h"

namespace scrivette::session {

class SessionInspectFiles {
 public:
  static constexpr int64_t kMaxAgeSeconds = 86'400;
  static constexpr size_t kMaxUserNameUnits = 32;

  // <temp>/scrivette-inspect-<user>. Creates nothing.
  static std::filesystem::path GetInspectRoot(const std::optional<std::filesystem::path>& temporary_root = {});
  // Prepares <root>/inspect-<32 hex>/ and returns the path of its
  // inspect.svg, which does not exist yet. Sweeps stale entries first.
  static std::filesystem::path CreateInspectPath(const std::optional<std::filesystem::path>& temporary_root = {},
                                                 std::optional<SessionTime> now = {});
  // Deletes entries of the root whose last activity is at least `max_age`
  // before `now`; returns how many. Problems with one entry skip it.
  static int SweepStaleInspectFiles(SessionTime now, const std::optional<std::filesystem::path>& temporary_root = {},
                                    std::chrono::seconds max_age = std::chrono::seconds(kMaxAgeSeconds));
  static std::string SanitizeUserName(const std::optional<std::string>& name);
  // 0700 and owned by the current user, or IoError.
  static void HardenPrivateDirectory(const std::filesystem::path& path);
  // 0600.
  static void HardenPrivateFile(const std::filesystem::path& path);
};

}  // namespace scrivette::session
