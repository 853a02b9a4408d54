// Shared fixtures of the conversion tests: a private temporary directory,
// fake tools written as shell scripts on a PATH the test controls, and the
// fake rasterizer library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace scrivette::convert::testing {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& path);
void WriteText(const fs::path& path, const std::string& text);
std::vector<std::string> ReadLines(const fs::path& path);

// Sets an environment variable for the lifetime of the object.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string& value);
  ~EnvScope();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes the test process the reaper of orphaned descendants, so that a
// killed tool's children are reaped here instead of lingering as zombies
// (which still count as members of their process group).
class SubreaperScope {
 public:
  SubreaperScope();
  ~SubreaperScope();
};

// True once no process of the group is left, polling for up to a second and
// reaping the group's zombies that were handed to this process.
bool GroupGoneWithinOneSecond(int pgid);

// Every test starts with no kept facts, no asset directories, an empty
// temporary directory as TMPDIR and a PATH holding only its own bin folder.
class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes an executable /bin/sh script named `name` into bin/ whose body
  // follows a line that appends every argument, one per line, and "--end--"
  // to log/<name>.log.
  fs::path WriteTool(const std::string& name, const std::string& body);
  // Arguments of each call, in call order.
  std::vector<std::vector<std::string>> Calls(const std::string& name) const;
  // Calls(name) with every argument that names the temporary file written
  // for `target` (a ".scv-" name in the target's folder with its extension,
  // gone once the run is over) replaced by `target`: a tool never writes the
  // user's file directly, so a failed run cannot empty it.
  std::vector<std::vector<std::string>> CallsFor(const std::string& name,
                                                 const std::string& target) const;
  // A fake ffmpeg that decodes SVG (writes its last argument) and lists the
  // given encoders.
  fs::path WriteFfmpeg(bool decodes_svg, const std::string& encoders_lines,
                       const std::string& extra_body = "");
  // Adds the real tools' directories after bin/.
  void UseSystemPath();
  // Points the library search at the fake rasterizer.
  void UseFakeRastrel();
  // dlsym of a control function of the fake rasterizer.
  void* FakeRastrelSymbol(const char* name);

  fs::path root_;
  fs::path bin_;
  fs::path log_;
  fs::path tmp_;
  std::optional<EnvScope> path_scope_;
  std::optional<EnvScope> tmpdir_scope_;
};

// The fake rasterizer's directories (built next to the test binary).
fs::path FakeRastrelDirectory();
fs::path FakeRastrelWithoutVersionDirectory();

}  // namespace scrivette::convert::testing
