#include "platform/temporary_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace scrivette::platform {
namespace {

namespace fs = std::filesystem;

struct Listing {
  std::mutex mutex;
  std::multiset<std::string> paths;
  // Set by a forced exit's removal: the process is about to end.
  bool removed = false;
};

// remove_all removes a link itself and does not descend through links.
// Threads of this process may still add files to a directory while it goes;
// a few passes catch those.
void RemoveNow(const std::string& path) {
  for (int pass = 0; pass < 3; ++pass) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (!fs::exists(fs::symlink_status(path, ec))) break;
  }
}

// Never destroyed, so that a forced exit on another thread during static
// destruction still finds it.
Listing& TheListing() {
  static Listing* listing = new Listing();
  return *listing;
}

std::string Key(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

}  // namespace

void RegisterTemporaryPath(const fs::path& path) noexcept {
  try {
    std::string key = Key(path);
    Listing& listing = TheListing();
    std::lock_guard<std::mutex> lock(listing.mutex);
    if (listing.removed) {
      RemoveNow(key);
      return;
    }
    listing.paths.insert(std::move(key));
  } catch (...) {
  }
}

int CreateListedFile(const fs::path& path, int flags, mode_t mode) noexcept {
  try {
    std::string key = Key(path);
    Listing& listing = TheListing();
    std::lock_guard<std::mutex> lock(listing.mutex);
    if (listing.removed) {
      errno = ECANCELED;
      return -1;
    }
    int fd = ::open(path.c_str(), flags, mode);
    if (fd < 0) return -1;
    try {
      listing.paths.insert(std::move(key));
    } catch (...) {
      ::close(fd);
      ::unlink(path.c_str());
      errno = ENOMEM;
      return -1;
    }
    return fd;
  } catch (...) {
    errno = ENOMEM;
    return -1;
  }
}

void UnregisterTemporaryPath(const fs::path& path) noexcept {
  try {
    std::string key = Key(path);
    Listing& listing = TheListing();
    std::lock_guard<std::mutex> lock(listing.mutex);
    auto it = listing.paths.find(key);
    if (it != listing.paths.end()) listing.paths.erase(it);
  } catch (...) {
  }
}

void RemoveTemporaryPaths() noexcept {
  Listing& listing = TheListing();
  std::lock_guard<std::mutex> lock(listing.mutex);
  listing.removed = true;
  for (const std::string& path : listing.paths) RemoveNow(path);
  listing.paths.clear();
}

}  // namespace scrivette::platform
