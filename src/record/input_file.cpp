/*
 * Checks the path with stat before opening it, so that missing paths and directories become an
 * IoError naming kind, path and reason; the whole-file reader goes through the same opener and
 * copies the stream's buffer into a string.
 */
#include "record/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/errors.h"

namespace scrivette::record {
namespace {

IoError Unreadable(const std::string& path, std::string_view what, std::string_view reason) {
  return IoError("Could not read the " + std::string(what) + " '" + path + "': " + std::string(reason) +
                 ".");
}

}  // namespace

std::ifstream OpenInputFile(const std::string& path, std::string_view what) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Unreadable(path, what, std::strerror(errno));
  // A directory opens as a stream that reads nothing at all.
  if (S_ISDIR(info.st_mode)) throw Unreadable(path, what, "it is a directory, not a file");
  // Cleared so that a stale code from an earlier call is not reported when opening fails without
  // setting errno.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw Unreadable(path, what, errno != 0 ? std::strerror(errno) : "it cannot be opened");
  }
  return in;
}

std::string ReadInputFile(const std::string& path, std::string_view what) {
  std::ifstream in = OpenInputFile(path, what);
  std::ostringstream content;
  errno = 0;
  content << in.rdbuf();
  if (in.bad()) throw Unreadable(path, what, errno != 0 ? std::strerror(errno) : "reading failed");
  return content.str();
}

}  // namespace scrivette::record
