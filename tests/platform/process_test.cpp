/*
 * Runs real commands to check how child processes are found, started, fed, drained, cancelled and
 * timed out, then checks atomic writes and the program's directories. PATH, other environment
 * variables and the current directory belong to the whole test process, so a test that changes one
 * restores it for those that follow. Temporary directories are removed by the tests themselves.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "common/errors.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace scrivette::platform {
namespace {

// The process id keeps test programs running side by side apart, and rand() separates the
// directories within one of them.
fs::path MakeTempDir() {
  fs::path d = fs::temp_directory_path() / ("scv-test-" + std::to_string(getpid()) + "-" +
                                            std::to_string(rand()));
  fs::create_directories(d);
  return d;
}

void WriteScript(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
}

class EnvPath {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // setenv runs.
  explicit EnvPath(const std::string& v) : old_(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", v.c_str(), 1);
  }
  ~EnvPath() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(FindExecutable, UsesPathOnlyAndNeedsARegularExecutableFile) {
  fs::path dir = MakeTempDir();
  WriteScript(dir / "tool", "exit 0");
  std::ofstream(dir / "plain") << "x";
  fs::create_directories(dir / "adir");
  // The one absolute entry sits between two relative ones, so the lookup has to get past "." and
  // carry on to find the tool.
  EnvPath env(std::string(".:") + dir.string() + ":relative/bin");
  EXPECT_EQ(FindExecutable("tool"), (dir / "tool").string());
  EXPECT_FALSE(FindExecutable("plain"));
  EXPECT_FALSE(FindExecutable("adir"));
  EXPECT_EQ(FindExecutable((dir / "tool").string()), (dir / "tool").string());
  // A name in the current directory is not found through ".".
  auto cwd = fs::current_path();
  fs::current_path(dir);
  EXPECT_FALSE(FindExecutable("tool-missing"));
  fs::current_path(cwd);
  fs::remove_all(dir);
}

TEST(RunProcess, CapturesStreamsExitCodeAndInput) {
  ProcessOptions o;
  o.file = "/bin/sh";
  o.args = {"-c", "read x; echo out:$x; echo err >&2; exit 3"};
  o.pipe_stdin = true;
  auto r = RunProcess(o, "hello\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.stdout_text, "out:hello\n");
  EXPECT_EQ(r.stderr_text, "err\n");

  o.merge_stderr = true;
  o.pipe_stdin = false;
  o.args = {"-c", "echo a; echo b >&2; read x || echo eof"};
  r = RunProcess(o);
  // Both streams share one pipe, so the text keeps the order in which it was written. The read
  // fails at once on the empty input, and that prints "eof".
  EXPECT_EQ(r.stdout_text, "a\nb\neof\n");  // stdin is /dev/null
}

TEST(RunProcess, EnvironmentAndWorkingDirectory) {
  fs::path dir = MakeTempDir();
  ProcessOptions o;
  o.file = "sh";
  // ${BAR-unset} prints "unset" only if BAR does not exist; a BAR that was merely emptied would
  // print nothing.
  o.args = {"-c", "echo \"$FOO|${BAR-unset}|$(pwd)\""};
  o.working_directory = dir.string();
  o.environment = std::map<std::string, std::string>{{"BAR", "b"}, {"PATH", "/usr/bin:/bin"}};
  // Overrides are applied on top of the environment given above: FOO is added, and nullopt removes
  // BAR instead of emptying it.
  o.env_overrides = {{"FOO", "f"}, {"BAR", std::nullopt}};
  auto r = RunProcess(o);
  EXPECT_EQ(r.stdout_text, "f|unset|" + fs::canonical(dir).string() + "\n");
  fs::remove_all(dir);
}

TEST(RunProcess, LargeOutputIsDrainedFully) {
  ProcessOptions o;
  o.file = "seq";
  // This prints about 1.3 MB, far more than the 64 KiB a Linux pipe holds by default. Unless the
  // output is read while seq runs, seq blocks on a full pipe and never exits.
  o.args = {"1", "200000"};
  auto r = RunProcess(o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(std::count(r.stdout_text.begin(), r.stdout_text.end(), '\n'), 200000);
}

TEST(RunProcess, CancellationKillsTheWholeGroup) {
  ProcessOptions o;
  o.file = "/bin/sh";
  // The shell's child ignores SIGTERM, so only the group SIGKILL ends it.
  o.args = {"-c", "sh -c 'trap \"\" TERM; while :; do sleep 0.05; done' & echo $!; wait"};
  std::stop_source src;
  std::thread canceler([&] {
    // The delay gives the shell time to print its child's process id; stoi below throws if the
    // output is empty.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    src.request_stop();
  });
  auto r = RunProcess(o, {}, src.get_token(), std::nullopt, std::chrono::milliseconds(100));
  canceler.join();
  EXPECT_TRUE(r.canceled);
  pid_t grandchild = std::stoi(r.stdout_text);
  // Reparented to whatever reaps orphans here; dead once it is gone or a
  // zombie.
  auto dead = [](pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The line reads "pid (name) state ...", and the name may itself contain spaces or
    // parentheses, so the last ")" is the reliable mark. In "123 (sh) Z" it is at index 7 and the
    // state at 9.
    size_t paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] == 'Z';
  };
  bool gone = false;
  // Another process does the reaping, at a time this test cannot control, so it polls for about a
  // second at most.
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead(grandchild);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(RunProcess, TimeoutIsReportedAndMissingProgramThrows) {
  ProcessOptions o;
  o.file = "sleep";
  o.args = {"10"};
  auto r = RunProcess(o, {}, {}, std::chrono::milliseconds(100));
  EXPECT_TRUE(r.timed_out);
  EXPECT_NE(r.exit_code, 0);
  o.file = "definitely-not-a-program-xyz";
  // A program that cannot be found is an exception, not a result with a failing exit code.
  EXPECT_THROW(RunProcess(o), IoError);
}

TEST(Paths, AtomicWriteReplacesALinkInsteadOfFollowingIt) {
  fs::path dir = MakeTempDir();
  std::ofstream(dir / "victim") << "keep";
  fs::create_symlink(dir / "victim", dir / "out");
  WriteFileAtomic(dir / "out", "new", 0600);
  EXPECT_FALSE(fs::is_symlink(dir / "out"));
  EXPECT_EQ(ReadFile(dir / "out"), "new");
  EXPECT_EQ(ReadFile(dir / "victim"), "keep");
  struct stat st;
  ASSERT_EQ(stat((dir / "out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Just "victim" and "out"; a leftover temporary file would make it three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  fs::remove_all(dir);
}

TEST(Paths, DataAndPrivateDirectories) {
  const char* old = getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(DataDirectory(), fs::path("/x/data/scrivette"));
  // A variable that was not set is removed again, since setting it to an empty string would not be
  // the same state.
  if (old) setenv("XDG_DATA_HOME", saved.c_str(), 1); else unsetenv("XDG_DATA_HOME");

  fs::path dir = MakeTempDir();
  EnsurePrivateDirectory(dir / "p");
  struct stat st;
  ASSERT_EQ(lstat((dir / "p").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call on a directory that is already private must succeed quietly.
  EnsurePrivateDirectory(dir / "p");
  // A directory of ours that others may enter is closed to them; a missing
  // parent is made.
  fs::create_directories(dir / "open");
  // The mode is set explicitly because the one from create_directories depends on the umask.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0755), 0);
  EnsurePrivateDirectory(dir / "open");
  ASSERT_EQ(lstat((dir / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EnsurePrivateDirectory(dir / "a" / "b");
  ASSERT_EQ(lstat((dir / "a" / "b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The link leads to a directory that passed the checks above, so the refusal is about the link
  // itself.
  fs::create_symlink(dir / "p", dir / "link");
  EXPECT_THROW(EnsurePrivateDirectory(dir / "link"), IoError);
  // A file in the way is no directory.
  std::ofstream(dir / "file") << "x";
  EXPECT_THROW(EnsurePrivateDirectory(dir / "file"), IoError);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace scrivette::platform
