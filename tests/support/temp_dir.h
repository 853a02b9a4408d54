// A fresh directory under the system temporary directory, removed with
// everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/ids.h"

namespace scrivette::test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "scv-test-")
      : path_(std::filesystem::temp_directory_path() / (prefix + NewHexId())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace scrivette::test
