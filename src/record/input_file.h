// Opening the files a recording reads (an asciicast, a keyboard-input replay
// file): a path that names a directory, a file that cannot be opened or a
// read that fails is reported with the file's kind, its path and the
// system's reason, instead of reading as an empty file.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace scrivette::record {

// Opens `path` for reading. Throws IoError ("Could not read the <what>
// '<path>': <reason>.").
std::ifstream OpenInputFile(const std::string& path, std::string_view what);

// The whole file's bytes. Throws IoError as OpenInputFile does, and when
// reading fails.
std::string ReadInputFile(const std::string& path, std::string_view what);

}  // namespace scrivette::record
