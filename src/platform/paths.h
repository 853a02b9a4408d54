// Per-user and temporary locations, and writes that readers never see
// half-done.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_output.h"  // WriteFileAtomic

namespace scrivette::platform {

// ${XDG_DATA_HOME:-~/.local/share}/scrivette (not created).
std::filesystem::path DataDirectory();
// ${TMPDIR:-/tmp}.
std::filesystem::path TempDirectory();
// $XDG_RUNTIME_DIR/scrivette, else /tmp/scrivette-<uid>: created 0700 and
// checked to be a real directory owned by the user (throws IoError).
std::filesystem::path RuntimeDirectory();
// Creates `dir` (and parents) with mode 0700 when missing and checks that it
// is a directory, not a link, owned by the current user. Throws IoError.
void EnsurePrivateDirectory(const std::filesystem::path& dir);
// The running executable's path (/proc/self/exe) and its directory.
std::filesystem::path ExecutablePath();
std::filesystem::path ExecutableDirectory();

// Reads a whole file; throws IoError.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace scrivette::platform
