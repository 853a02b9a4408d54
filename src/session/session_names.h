// Names a session is known by: its id ("s_" + 32 lower-case hexadecimal
// digits), its socket name ("scv-" + 32 of them), the socket file that name
// stands for, and the session root under the per-user data directory.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace scrivette::session {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kSnapshotFileName = "snapshot.json";
inline constexpr std::string_view kHostLogFileName = "host.log";

std::string NewSessionId();
std::string NewPipeName();

// Exactly 34 characters: "s_" and then only 0-9 and a-f.
bool IsValidSessionId(std::string_view id);

// <data directory>/sessions (not created).
std::filesystem::path GetSessionRoot();

// The socket of a pipe name: a file of that name in the per-user runtime
// directory (created 0700 and checked to be the user's own). Throws
// InvalidOperationError for a name that could leave that directory and
// IoError when the directory cannot be used or the path is too long for a
// socket address.
std::filesystem::path SocketPathForPipe(std::string_view pipe_name);

}  // namespace scrivette::session
