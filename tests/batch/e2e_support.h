// Runs of the built program for the batch commands: a fresh directory per
// test, the program started as a child with that directory as its working
// directory, and what a user sees (exit code, standard error, files).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch/test_support.h"
#include "platform/process.h"

namespace scrivette::batch::test {

namespace fs = std::filesystem;

inline const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class BatchE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built"; }

  const fs::path& dir() const { return dir_.path(); }

  RunResult Run(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = args;
    options.working_directory = dir().string();
    options.env_overrides = env_;
    platform::ProcessResult result = platform::RunProcess(options, {}, {}, std::chrono::seconds(120));
    return {result.exit_code, result.stdout_text, result.stderr_text};
  }

  // Every file below `root` with its bytes, by path relative to it.
  static std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink()) {
        files[fs::relative(entry.path(), root).string()] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        files[fs::relative(entry.path(), root).string()] = ReadBytes(entry.path());
      }
    }
    return files;
  }

  std::map<std::string, std::optional<std::string>> env_;

 private:
  TempDir dir_{"scv-batch-e2e-"};
};

}  // namespace scrivette::batch::test
