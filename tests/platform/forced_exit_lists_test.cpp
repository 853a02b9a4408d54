// What a forced exit cleans up: listed temporary paths and the process
// groups of children still owned by this process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/pty.h"
#include "platform/temporary_paths.h"
#include "support/temp_dir.h"

namespace scrivette::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A forced exit's removal holds for the rest of its process (files are
// refused from then on, late listings removed at once), so a test of it
// runs in a child of its own: the tests after it in the same process still
// write files. Temporary folders are made and removed outside the child,
// which ends without running destructors.
template <typename Body>
void InItsOwnProcess(Body body) {
  EXPECT_EXIT(
      {
        body();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TemporaryPathsTest, ListedPathsAreRemovedUnlistedOnesStay) {
  test::TempDir dir;
  InItsOwnProcess([&] {
    fs::path file = dir.path() / "a.tmp";
    fs::path tree = dir.path() / "frames";
    fs::path kept = dir.path() / "kept.svg";
    fs::path outside = dir.path() / "outside";
    std::ofstream(file) << "x";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub" / "frame-0000.svg") << "<svg/>";
    fs::create_directories(outside);
    std::ofstream(outside / "target") << "precious";
    // A link inside a listed directory is removed, not followed.
    fs::create_directory_symlink(outside, tree / "link");
    std::ofstream(kept) << "done";

    RegisterTemporaryPath(file);
    RegisterTemporaryPath(tree);
    RegisterTemporaryPath(kept);
    UnregisterTemporaryPath(kept);  // renamed into place by its owner
    {
      // A relative path is listed by its absolute form.
      fs::path cwd = fs::current_path();
      fs::current_path(dir.path());
      TemporaryPathListing scoped("scoped.tmp");
      std::ofstream("scoped.tmp") << "y";
      fs::current_path(cwd);
      RemoveTemporaryPaths();
      EXPECT_FALSE(fs::exists(dir.path() / "scoped.tmp"));
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(outside / "target"));
    // The list is empty afterwards: a second call removes nothing new.
    std::ofstream(file) << "again";
    RemoveTemporaryPaths();
    EXPECT_TRUE(fs::exists(file));

    // Threads go on while the process ends: what they create from now on is
    // never left behind. A file is not created at all; a path listed late
    // (created before its listing) goes at once.
    fs::path late = dir.path() / "late.tmp";
    errno = 0;
    EXPECT_EQ(CreateListedFile(late, O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_FALSE(fs::exists(late));
    RegisterTemporaryPath(file);
    EXPECT_FALSE(fs::exists(file));
  });
}

TEST(TemporaryPathsTest, ACreatedFileIsListedAsItIsMade) {
  test::TempDir dir;
  InItsOwnProcess([&] {
    fs::path made = dir.path() / "made.tmp";
    int fd = CreateListedFile(made, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms(0600));
    // An existing name is refused as open(2) refuses it, and nothing is listed.
    fs::path taken = dir.path() / "taken";
    std::ofstream(taken) << "mine";
    EXPECT_EQ(CreateListedFile(taken, O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);
    RemoveTemporaryPaths();
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(taken));
  });
}

bool Alive(pid_t pid) { return kill(pid, 0) == 0; }

TEST(ChildProcessGroupsTest, ForcedKillEndsStartedChildrenAndTheirDescendants) {
  test::TempDir dir;
  fs::path pid_file = dir.path() / "grandchild.pid";
  ProcessOptions options;
  options.file = "/bin/sh";
  // A descendant in the same group, as a tool's helper would be.
  options.args = {"-c", "sleep 30 & echo $! > '" + pid_file.string() + "'; wait"};
  auto process = Process::Start(options);
  PtySpawnOptions pty_options;
  pty_options.application = "/bin/sh";
  pty_options.arguments = {"-c", "sleep 30"};
  auto pty = PtyProcess::Spawn(pty_options);
  for (int i = 0; i < 500 && (!fs::exists(pid_file) || fs::file_size(pid_file) == 0); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  ASSERT_GT(grandchild, 0);

  KillChildProcessGroups();
  EXPECT_TRUE(process->WaitFor(5s));
  EXPECT_EQ(process->ExitCode(), 128 + SIGKILL);
  EXPECT_TRUE(pty->WaitForExit(5000));
  EXPECT_EQ(pty->ExitCode(), 128 + SIGKILL);
  for (int i = 0; i < 500 && Alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Alive(grandchild));
}

// A forced exit while a child is starting waits for its registration and
// kills it too: a child started but not yet listed would outlive the program.
TEST(ChildProcessGroupsTest, ForcedKillWaitsForAChildBeingStarted) {
  std::optional<ChildStartLock> start(std::in_place);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    pause();
    std::_Exit(0);
  }
  std::atomic<bool> killed{false};
  std::thread killer([&] {
    KillChildProcessGroups();
    killed = true;
  });
  std::this_thread::sleep_for(100ms);
  const bool waited = !killed;
  EXPECT_TRUE(waited) << "the kill did not wait for the start";
  start->Register(child);
  start.reset();
  killer.join();
  // Not left paused when the kill missed it.
  if (!waited) kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  UnregisterChildProcessGroup(child);
}

}  // namespace
}  // namespace scrivette::platform
