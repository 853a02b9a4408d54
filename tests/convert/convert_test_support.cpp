/*
 * Gives the conversion tests a private directory tree, shell scripts that pose as command-line
 * tools and access to a loadable fake library. SetUp builds the tree and points PATH and TMPDIR
 * into it; scripts written by WriteTool append their arguments to a log, which Calls and CallsFor
 * turn back into argument lists. The environment, the converter's kept facts and the asset
 * directory list belong to the whole process, so the fixture resets them before and after a test.
 * TearDown restores them first and deletes the tree last.
 */
#include "convert_test_support.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/ids.h"
#include "convert/app_paths.h"
#include "convert/svg_converter.h"

namespace scrivette::convert::testing {

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Copies the old value because the setenv below may invalidate the pointer from getenv. A variable
// that was unset leaves old_ empty, which tells the destructor to remove it again rather than set
// it to "".
EnvScope::EnvScope(const char* name, const std::string& value) : name_(name) {
  if (const char* old = getenv(name)) old_ = old;
  setenv(name, value.c_str(), 1);
}

EnvScope::~EnvScope() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

SubreaperScope::SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
SubreaperScope::~SubreaperScope() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

bool GroupGoneWithinOneSecond(int pgid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < deadline) {
    // Zombies are collected before the check below, since one that has not been waited for would
    // keep the group alive.
    while (waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    // Signal 0 is not delivered; it only asks whether the group has a member. ESRCH means none is
    // left, while another error such as EPERM would still mean that one exists.
    if (kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void ConvertTest::SetUp() {
  // Writing to a tool that has already exited then fails with EPIPE instead of ending the test
  // binary.
  signal(SIGPIPE, SIG_IGN);
  // temp_directory_path reads TMPDIR, so the root must be chosen before tmpdir_scope_ points that
  // variable inside the root.
  root_ = fs::temp_directory_path() / ("scv-convert-test-" + NewHexId());
  bin_ = root_ / "bin";
  log_ = root_ / "log";
  tmp_ = root_ / "tmp";
  for (const auto& dir : {bin_, log_, tmp_}) fs::create_directories(dir);
  path_scope_.emplace("PATH", bin_.string());
  tmpdir_scope_.emplace("TMPDIR", tmp_.string());
  SvgConverter::ResetForTesting();
  AppPaths::SetAssetDirectoriesForTesting(std::vector<std::string>{});
}

void ConvertTest::TearDown() {
  SvgConverter::ResetForTesting();
  AppPaths::SetAssetDirectoriesForTesting(std::nullopt);
  tmpdir_scope_.reset();
  path_scope_.reset();
  // With an error code the removal does not throw out of TearDown when something cannot be
  // deleted.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// The logging lines come before the body, so a call is recorded even when the body fails or is
// killed. Writing a tool again replaces the script but keeps its log.
fs::path ConvertTest::WriteTool(const std::string& name, const std::string& body) {
  const fs::path path = bin_ / name;
  const fs::path log = log_ / (name + ".log");
  std::string script = "#!/bin/sh\n";
  script += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" + log.string() + "'\n";
  script += "printf '%s\\n' '--end--' >> '" + log.string() + "'\n";
  script += body;
  script += "\n";
  WriteText(path, script);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// A call is returned once its "--end--" line is there, so "-w", "10", "--end--" gives {"-w", "10"}
// and an unfinished tail is dropped. A tool that was not run has no log, which reads as no calls.
std::vector<std::vector<std::string>> ConvertTest::Calls(const std::string& name) const {
  std::vector<std::vector<std::string>> calls;
  std::vector<std::string> current;
  for (const auto& line : ReadLines(log_ / (name + ".log"))) {
    if (line == "--end--") {
      calls.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

std::vector<std::vector<std::string>> ConvertTest::CallsFor(const std::string& name,
                                                            const std::string& target) const {
  auto calls = Calls(name);
  const fs::path wanted(target);
  for (auto& call : calls) {
    for (auto& argument : call) {
      const fs::path path(argument);
      // For the target /r/out.jpg, a vanished /r/.scv-1.jpg is replaced. A temporary PNG in tmp_
      // keeps its own name because its folder differs.
      if (path.parent_path() == wanted.parent_path() &&
          path.filename().string().starts_with(".scv-") &&
          path.extension() == wanted.extension() && !fs::exists(path)) {
        argument = target;
      }
    }
  }
  return calls;
}

fs::path ConvertTest::WriteFfmpeg(bool decodes_svg, const std::string& encoders_lines,
                                  const std::string& extra_body) {
  std::string body;
  // The encoder listing is answered first and exits, so extra_body affects only the other calls.
  // It runs before the fake writes its output, so a body that exits stands for a failed run.
  body += "if [ \"$2\" = \"-encoders\" ]; then\n";
  body += "  printf '%s\\n' 'Encoders:' ' V..... = Video'\n";
  body += "  /bin/cat <<'ENCODERS'\n" + encoders_lines + "\nENCODERS\n  exit 0\nfi\n";
  body += "for last; do :; done\n";
  body += extra_body + "\n";
  body += "case \" $* \" in *\" pipe:0 \"*) /bin/cat > \"$last\"; exit 0;; esac\n";
  // The third argument is the input in calls of the form "-y -i in.svg". The tools are called as
  // /bin/cat because PATH may hold nothing but bin/.
  body += "case \"$3\" in *.svg)\n";
  body += decodes_svg ? "  : > \"$last\"; exit 0;;\n" : "  echo 'no svg decoder' >&2; exit 1;;\n";
  body += "esac\n";
  body += ": > \"$last\"\n";
  return WriteTool("ffmpeg", body);
}

void ConvertTest::UseSystemPath() {
  // The first scope must end before the new one starts: it puts the original PATH back, and the
  // new scope records that value as the one to restore.
  path_scope_.reset();
  path_scope_.emplace("PATH", bin_.string() + ":/usr/local/bin:/usr/bin:/bin");
}

void ConvertTest::UseFakeRastrel() {
  AppPaths::SetAssetDirectoriesForTesting(
      std::vector<std::string>{FakeRastrelDirectory().string()});
  auto reset = reinterpret_cast<void (*)()>(FakeRastrelSymbol("fake_rastrel_reset"));
  reset();
}

// Opening a library that is already loaded returns the same instance, so the controls act on the
// counters the converter's calls change. The handle stays open to keep the returned pointer valid.
void* ConvertTest::FakeRastrelSymbol(const char* name) {
  const fs::path library = FakeRastrelDirectory() / "libscrivette_rastrel.so";
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << dlerror();
  void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
  EXPECT_NE(symbol, nullptr) << name;
  return symbol;
}

fs::path FakeRastrelDirectory() { return FAKE_RASTREL_DIR; }
fs::path FakeRastrelWithoutVersionDirectory() { return FAKE_RASTREL_WITHOUT_VERSION_DIR; }

}  // namespace scrivette::convert::testing

// The real rasterizer library keeps fontconfig's font set for the life of
// the process, and fontconfig's own caches are not freed at exit; the leak
// checker of the sanitizer build would otherwise fail the whole binary.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
