// Fake programs for tests: shell scripts in a private bin directory that is
// put in front of PATH for the lifetime of the object.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace scrivette::test {

class FakeTools {
 public:
  FakeTools() {
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    std::filesystem::create_directories(bin());
  }
  ~FakeTools() {
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  const std::filesystem::path& root() const { return dir_.path(); }

  // Writes an executable `name` running `body` under /bin/sh.
  std::filesystem::path Add(const std::string& name, const std::string& body) {
    std::filesystem::path path = bin() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // PATH is the fake bin directory, then the system's directories.
  void UseOnlySystemPathAfter() { setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1); }
  // PATH is the fake bin directory alone.
  void UseOnlyFakes() { setenv("PATH", bin().c_str(), 1); }

 private:
  TempDir dir_{"scv-fake-tools-"};
  std::optional<std::string> old_path_;
};

}  // namespace scrivette::test
