#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/process.h"

namespace scrivette::platform {
namespace {

std::string ErrnoText(int error_number) { return std::strerror(error_number); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// What the child reports through the close-on-exec pipe when it fails
// before exec: the step and errno.
struct ChildFailure {
  int stage;
  int error_number;
};
enum ChildStage : int { kStageSession = 1, kStageTty, kStageDup, kStageChdir, kStageExec };

void WriteAllNoThrow(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ChildMain(int slave_fd, int error_fd, const char* working_directory,
                            const char* path, char* const* argv, char* const* envp) {
  auto fail = [error_fd](int stage) {
    ChildFailure failure{stage, errno};
    WriteAllNoThrow(error_fd, &failure, sizeof failure);
    _exit(127);
  };
  // Signals ignored or blocked here (SIGPIPE is ignored process-wide) would
  // otherwise stay so in the command.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  if (setsid() < 0) fail(kStageSession);
  if (ioctl(slave_fd, TIOCSCTTY, 0) < 0) fail(kStageTty);
  for (int target = 0; target <= 2; ++target) {
    if (dup2(slave_fd, target) < 0) fail(kStageDup);
  }
  if (slave_fd > 2) close(slave_fd);
  if (working_directory[0] != '\0' && chdir(working_directory) < 0) fail(kStageChdir);
#ifdef SYS_close_range
  // Descriptors other threads opened without O_CLOEXEC must not outlive the
  // exec in a child that may run for hours.
  syscall(SYS_close_range, 3U, UINT_MAX, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  execve(path, argv, envp);
  fail(kStageExec);
  _exit(127);
}

int DecodeWaitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void ValidateDimension(int value, const char* name) {
  if (value < 1 || value > 65535) {
    throw ArgumentError("Terminal dimensions must be 1-65535.", name);
  }
}

}  // namespace

std::unique_ptr<PtyProcess> PtyProcess::Spawn(const PtySpawnOptions& options) {
  ValidateDimension(options.columns, "columns");
  ValidateDimension(options.rows, "rows");
  if (options.application.empty()) throw ArgumentError("An application is required.", "application");

  std::string path = options.application;
  if (path.find('/') == std::string::npos) {
    std::optional<std::string> found = FindExecutable(path);
    if (!found) throw IoError("The program '" + options.application + "' was not found on PATH.");
    path = *found;
  }

  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.application);
  argv_storage.insert(argv_storage.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& s : argv_storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (const auto& [key, value] : options.environment) env_storage.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& s : env_storage) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::unique_ptr<PtyProcess> pty(new PtyProcess());
  int slave_fd = -1;
  auto fail_unavailable = [&](const char* call) {
    int error_number = errno;
    CloseFd(slave_fd);
    throw PtyUnavailableError(std::string("The pseudo-terminal could not be opened: ") + call +
                              " failed: " + ErrnoText(error_number));
  };

  pty->master_fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->master_fd_ < 0) fail_unavailable("posix_openpt");
  if (grantpt(pty->master_fd_) < 0) fail_unavailable("grantpt");
  if (unlockpt(pty->master_fd_) < 0) fail_unavailable("unlockpt");
  char slave_name[128];
  if (ptsname_r(pty->master_fd_, slave_name, sizeof slave_name) != 0) fail_unavailable("ptsname");
  slave_fd = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd < 0) fail_unavailable("open of the terminal device");

  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(options.columns);
  size.ws_row = static_cast<unsigned short>(options.rows);
  if (ioctl(pty->master_fd_, TIOCSWINSZ, &size) < 0) fail_unavailable("TIOCSWINSZ");
  // Line editing in the child (a shell's read, cooked-mode backspace) must
  // treat multi-byte characters as one.
  struct termios settings {};
  if (tcgetattr(slave_fd, &settings) == 0) {
    settings.c_iflag |= IUTF8;
    tcsetattr(slave_fd, TCSANOW, &settings);
  }

  pty->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (pty->wake_fd_ < 0) {
    int error_number = errno;
    CloseFd(slave_fd);
    throw IoError("eventfd failed: " + ErrnoText(error_number));
  }
  int error_pipe[2];
  if (pipe2(error_pipe, O_CLOEXEC) < 0) {
    int error_number = errno;
    CloseFd(slave_fd);
    throw IoError("pipe2 failed: " + ErrnoText(error_number));
  }

  // Listed at once in the parent (see ChildStartLock): a forced exit while
  // the child starts kills it too.
  std::optional<ChildStartLock> start(std::in_place);
  pid_t pid = fork();
  if (pid < 0) {
    int error_number = errno;
    CloseFd(slave_fd);
    ::close(error_pipe[0]);
    ::close(error_pipe[1]);
    throw IoError("fork failed: " + ErrnoText(error_number));
  }
  if (pid == 0) {
    ChildMain(slave_fd, error_pipe[1], options.working_directory.c_str(), path.c_str(),
              argv.data(), envp.data());
  }
  start->Register(pid);
  start.reset();
  pty->pid_ = pid;
  // The master reports EIO only once every slave handle is closed,
  // including this one.
  CloseFd(slave_fd);
  ::close(error_pipe[1]);

  ChildFailure failure{};
  size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(error_pipe[0], reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(error_pipe[0]);
  if (got == sizeof failure) {
    UnregisterChildProcessGroup(pid);
    pty->TryReap(true);
    // Nothing of the child is left to hang up; its pid may be reused.
    pty->pid_ = -1;
    std::string reason = ErrnoText(failure.error_number);
    switch (failure.stage) {
      case kStageChdir:
        throw IoError("The working directory '" + options.working_directory +
                      "' cannot be used: " + reason);
      case kStageExec:
        throw IoError("The program '" + path + "' could not be started: " + reason);
      default:
        throw IoError("The terminal of the child process could not be set up: " + reason);
    }
  }

  int flags = fcntl(pty->master_fd_, F_GETFL);
  if (flags >= 0) fcntl(pty->master_fd_, F_SETFL, flags | O_NONBLOCK);
#ifdef SYS_pidfd_open
  pty->pid_fd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pty->pid_fd_ >= 0) fcntl(pty->pid_fd_, F_SETFD, FD_CLOEXEC);
#endif
  return pty;
}

PtyProcess::~PtyProcess() {
  Dispose();
  if (pid_ > 0) UnregisterChildProcessGroup(pid_);
  CloseFd(master_fd_);
  CloseFd(wake_fd_);
  CloseFd(pid_fd_);
}

PtyProcess::ReadResult PtyProcess::Read(char* buffer, size_t capacity, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  while (true) {
    if (interrupted_.load(std::memory_order_acquire)) return {ReadStatus::kInterrupted, 0};
    // Data already waiting is read without a poll first: a busy child
    // keeps the terminal buffer filled, and one syscall per chunk matters.
    ssize_t n = ::read(master_fd_, buffer, capacity);
    if (n > 0) return {ReadStatus::kData, static_cast<size_t>(n)};
    if (n == 0) return {ReadStatus::kEnd, 0};
    if (errno == EIO) return {ReadStatus::kEnd, 0};
    if (errno != EINTR && errno != EAGAIN) {
      throw IoError("Reading the pseudo-terminal failed: " + ErrnoText(errno));
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_fd_, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw IoError("poll on the pseudo-terminal failed: " + ErrnoText(errno));
    }
    if (fds[0].revents != 0) return {ReadStatus::kInterrupted, 0};
    if (ready == 0) return {ReadStatus::kTimeout, 0};
  }
}

bool PtyProcess::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master_fd_, POLLOUT, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[0].revents != 0) return false;
    if ((fds[1].revents & (POLLERR | POLLNVAL)) != 0) return false;
  }
  return true;
}

void PtyProcess::Resize(int columns, int rows) {
  ValidateDimension(columns, "columns");
  ValidateDimension(rows, "rows");
  struct winsize size {};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = static_cast<unsigned short>(rows);
  if (ioctl(master_fd_, TIOCSWINSZ, &size) < 0) {
    throw IoError("Resizing the pseudo-terminal failed: " + ErrnoText(errno));
  }
}

bool PtyProcess::TryReap(bool block) {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  if (exit_code_) return true;
  if (pid_ <= 0) return false;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exit_code_ = DecodeWaitStatus(status);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == ECHILD) {
      // Reaped elsewhere (SIGCHLD ignored): the code is lost.
      exit_code_ = -1;
      return true;
    }
    return false;
  }
}

bool PtyProcess::WaitForExit(int timeout_ms) {
  if (TryReap(false)) return true;
  if (timeout_ms == 0) return false;
  if (timeout_ms < 0) return TryReap(true);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return TryReap(false);
    if (pid_fd_ >= 0) {
      pollfd fd{pid_fd_, POLLIN, 0};
      int r = ::poll(&fd, 1, static_cast<int>(left.count()));
      if (r < 0 && errno != EINTR) return TryReap(false);
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    if (TryReap(false)) return true;
  }
}

std::optional<int> PtyProcess::ExitCode() const {
  std::lock_guard<std::mutex> lock(reap_mutex_);
  return exit_code_;
}

void PtyProcess::Interrupt() {
  interrupted_.store(true, std::memory_order_release);
  if (wake_fd_ < 0) return;
  uint64_t one = 1;
  WriteAllNoThrow(wake_fd_, &one, sizeof one);
}

void PtyProcess::KillGroup(int signal_number) {
  // The child is a session leader, so its pid is also its group id; the
  // group outlives a reaped leader only while members remain, so the id
  // cannot name another group.
  if (pid_ > 0) ::killpg(pid_, signal_number);
}

void PtyProcess::Dispose(int grace_ms) {
  if (disposed_.exchange(true)) return;
  Interrupt();
  if (pid_ <= 0) return;
  KillGroup(SIGHUP);
  KillGroup(SIGCONT);
  if (!WaitForExit(grace_ms)) {
    KillGroup(SIGKILL);
    // Bounded even for a child stuck in an uninterruptible wait; it is then
    // left for init to reap rather than holding up the caller.
    WaitForExit(kKillReapTimeoutMs);
  }
}

}  // namespace scrivette::platform
