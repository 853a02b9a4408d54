/*
 * Makes new session ids and socket names, checks an id's form, and maps names to paths under the
 * per-user data and runtime directories without creating a session directory or socket itself.
 */
#include "session/session_names.h"

#include <sys/un.h>

#include "common/errors.h"
#include "common/ids.h"
#include "platform/paths.h"

namespace scrivette::session {

std::string NewSessionId() { return "s_" + NewHexId(); }

std::string NewPipeName() { return "scv-" + NewHexId(); }

bool IsValidSessionId(std::string_view id) {
  if (id.size() != 34 || !id.starts_with("s_")) return false;
  for (char c : id.substr(2)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::filesystem::path GetSessionRoot() { return platform::DataDirectory() / "sessions"; }

std::filesystem::path SocketPathForPipe(std::string_view pipe_name) {
  // The name becomes a file name in the runtime directory: nothing in it may
  // point elsewhere.
  bool safe = !pipe_name.empty() && pipe_name.front() != '.';
  // No slash is in the set, so the name stays a single path component.
  for (char c : pipe_name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
          c == '.')) {
      safe = false;
    }
  }
  if (!safe) throw InvalidOperationError("The session pipe name '" + std::string(pipe_name) + "' is not valid.");
  std::filesystem::path path = platform::RuntimeDirectory() / std::string(pipe_name);
  // The address array also needs room for the closing zero byte: with Linux's 108 bytes, a
  // 107-byte path passes and a 108-byte one is refused.
  if (path.native().size() >= sizeof(sockaddr_un{}.sun_path)) {
    throw IoError("The session socket path is too long: " + path.string());
  }
  return path;
}

}  // namespace scrivette::session
