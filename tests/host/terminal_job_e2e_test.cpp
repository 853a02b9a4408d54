// The built program run as a job of an interactive terminal session: a
// session leader on a fresh pseudo-terminal (standing in for the user's
// shell) starts it in a process group of its own, in the foreground or in
// the background, and reports whether job control stopped it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// Exit codes of the session leader besides the job's own.
constexpr int kJobStopped = 200;
constexpr int kJobOther = 201;

struct JobResult {
  int exit_code = -1;  // the job's, or kJobStopped
  std::string terminal;
  termios before{};
  termios after{};
};

JobResult RunAsTerminalJob(const std::vector<std::string>& args, const fs::path& cwd,
                           bool foreground) {
  JobResult result;
  int master = -1;
  winsize size{24, 80, 0, 0};
  pid_t leader = forkpty(&master, nullptr, nullptr, &size);
  if (leader < 0) return result;
  if (leader == 0) {
    // The session leader: its group owns the terminal, like a shell's.
    signal(SIGTTOU, SIG_IGN);
    pid_t job = fork();
    if (job == 0) {
      setpgid(0, 0);
      if (foreground) tcsetpgrp(STDIN_FILENO, getpid());
      signal(SIGTTOU, SIG_DFL);
      if (chdir(cwd.c_str()) != 0) _exit(kJobOther);
      std::vector<char*> argv;
      std::string program = kBinary;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (std::string& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(kJobOther);
    }
    setpgid(job, job);
    int status = 0;
    while (waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) {
      kill(-job, SIGKILL);
      waitpid(job, &status, 0);
      _exit(kJobStopped);
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : kJobOther);
  }
  tcgetattr(master, &result.before);
  auto deadline = std::chrono::steady_clock::now() + 60s;
  int status = 0;
  bool reaped = false;
  char buffer[4096];
  while (!reaped) {
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, 50) > 0) {
      ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) result.terminal.append(buffer, static_cast<size_t>(n));
    }
    if (waitpid(leader, &status, WNOHANG) == leader) reaped = true;
    if (!reaped && std::chrono::steady_clock::now() > deadline) {
      kill(-leader, SIGKILL);
      kill(leader, SIGKILL);
    }
  }
  tcgetattr(master, &result.after);
  close(master);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(TerminalJobE2E, CaptureCompletesAsForegroundAndAsBackgroundJob) {
  ASSERT_TRUE(fs::exists(kBinary)) << kBinary;
  for (bool foreground : {false, true}) {
    SCOPED_TRACE(foreground ? "foreground job" : "background job");
    test::TempDir dir;
    JobResult run = RunAsTerminalJob({"capture", "-o", "b.svg", "--", "sleep 1; echo hi"},
                                     dir.path(), foreground);
    ASSERT_NE(run.exit_code, kJobStopped) << "stopped by job control:\n" << run.terminal;
    EXPECT_EQ(run.exit_code, 0) << run.terminal;
    EXPECT_NE(ReadAll(dir.path() / "b.svg").find(">hi</text>"), std::string::npos);
    EXPECT_NE(run.terminal.find("Generated: b.svg"), std::string::npos) << run.terminal;
    // The terminal's settings are what they were before.
    EXPECT_EQ(run.after.c_lflag, run.before.c_lflag);
    EXPECT_EQ(run.after.c_iflag, run.before.c_iflag);
    EXPECT_EQ(run.after.c_oflag, run.before.c_oflag);
  }
}

}  // namespace
}  // namespace scrivette
