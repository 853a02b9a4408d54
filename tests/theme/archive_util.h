// Gzip-compressed tar archives in memory for extraction tests.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "admin/archive_builder.h"

namespace scrivette::testing {

struct TarEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  Kind kind = kFile;
  std::string data;  // file content, or the link target
};

inline std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::vector<test::ArchiveFile> files;
  files.reserve(entries.size());
  for (const TarEntry& e : entries) {
    test::ArchiveFile f{e.name, e.data};
    switch (e.kind) {
      case TarEntry::kFile: f.kind = test::ArchiveFile::kFile; break;
      case TarEntry::kDir:
        f.kind = test::ArchiveFile::kDirectory;
        f.mode = 0755;
        break;
      case TarEntry::kSymlink: f.kind = test::ArchiveFile::kSymlink; break;
      case TarEntry::kHardlink: f.kind = test::ArchiveFile::kHardlink; break;
    }
    files.push_back(std::move(f));
  }
  return test::MakeArchive(files);
}

// Runs a shell command line for test set-up (git init, commits); returns
// its exit code.
inline int Sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace scrivette::testing
