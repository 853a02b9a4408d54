/*
 * Starts child processes with posix_spawn, each as the leader of its own process group, and
 * collects their output. Process::Start resolves the program, connects the pipes and starts one
 * reader thread for each captured stream; the readers append to buffers that a mutex guards. The
 * child is reaped once, by HasExited or Wait, and Wait also joins the readers, so output is
 * complete only after it. RunProcess strings these steps together with cancellation and a timeout.
 * A process-wide set records the groups so that KillChildProcessGroups can end them all.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/errors.h"

extern char** environ;

namespace scrivette::platform {
namespace {

// stat follows links, so a link to a program qualifies. The regular-file test is needed because
// directories usually carry execute permission as well.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Writes to a closed pipe must fail with EPIPE, not kill us.
void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

struct Pipe {
  int read_fd = -1;
  int write_fd = -1;
  void Open() {
    int fds[2];
    // Without close-on-exec, a child started at the same time by another thread could inherit a
    // write end, and the reader would not see the end of the output until that child ended too.
    if (pipe2(fds, O_CLOEXEC) != 0)
      throw IoError(std::string("Unable to create a pipe: ") + std::strerror(errno));
    read_fd = fds[0];
    write_fd = fds[1];
  }
  // Resets the descriptor to -1, so closing twice, or closing one that was never opened, does
  // nothing.
  static void Close(int& fd) {
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }
};

// `mutex` guards `groups`. A multiset lets the same id be registered more than once, each entry
// needing its own removal.
struct ChildGroups {
  std::mutex mutex;
  std::multiset<pid_t> groups;
};

// Never destroyed: a forced exit may run while static objects go away.
ChildGroups& TheChildGroups() {
  static ChildGroups* groups = new ChildGroups();
  return *groups;
}

}  // namespace

namespace {

// The caller holds the mutex. Ids of zero or below are refused because kill gives them other
// meanings: kill(0, ...) would hit this program's own group.
void InsertGroup(ChildGroups& children, pid_t group) noexcept {
  if (group <= 0) return;
  try {
    children.groups.insert(group);
  } catch (...) {
  }
}

}  // namespace

void RegisterChildProcessGroup(pid_t group) noexcept {
  ChildGroups& children = TheChildGroups();
  std::lock_guard<std::mutex> lock(children.mutex);
  InsertGroup(children, group);
}

// Holds the registry's mutex from before the spawn until the child is registered.
// KillChildProcessGroups therefore runs either before the child exists or once it is listed, never
// in between.
ChildStartLock::ChildStartLock() { TheChildGroups().mutex.lock(); }
ChildStartLock::~ChildStartLock() { TheChildGroups().mutex.unlock(); }
// Uses InsertGroup directly, since the mutex is already held and RegisterChildProcessGroup would
// deadlock on it.
void ChildStartLock::Register(pid_t group) noexcept { InsertGroup(TheChildGroups(), group); }

void UnregisterChildProcessGroup(pid_t group) noexcept {
  ChildGroups& children = TheChildGroups();
  std::lock_guard<std::mutex> lock(children.mutex);
  auto it = children.groups.find(group);
  // Erasing by iterator removes one entry; erasing by value would drop every registration of that
  // id.
  if (it != children.groups.end()) children.groups.erase(it);
}

void KillChildProcessGroups() noexcept {
  ChildGroups& children = TheChildGroups();
  std::lock_guard<std::mutex> lock(children.mutex);
  for (pid_t group : children.groups) {
    kill(-group, SIGKILL);
    // A child registered at once after fork may not lead its group yet.
    kill(group, SIGKILL);
  }
}

// A name with a slash is checked as it stands, without a search. Otherwise the first match in PATH
// wins: for "git" and "/usr/bin::bin" only /usr/bin/git is tried, as the empty and relative
// entries are skipped.
std::optional<std::string> FindExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (IsExecutableFile(n)) return n;
    return std::nullopt;
  }
  const char* path = getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Empty and relative entries would search the current directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate += n;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// `mu` guards `out` and `err`, which the reader threads fill while callers copy them. Once
// `reaped` is set, pid_ must not be waited for again, because the system may give the number to
// another process.
struct Process::Impl {
  int stdin_fd = -1;
  std::mutex mu;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
  bool reaped = false;
  int pidfd = -1;

  // Owns `fd` and closes it at the end. The loop ends only when every copy of the write end is
  // closed, including those held by the child's descendants.
  void Reader(int fd, bool is_err, std::function<void(std::string_view)> cb) {
    char buf[65536];
    while (true) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::string_view chunk(buf, static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mu);
        (is_err ? err : out).append(chunk);
      }
      // Called on the reader thread after the lock is released, so the callback may itself call
      // StdoutText or StderrText.
      if (cb) cb(chunk);
    }
    close(fd);
  }

  void JoinReaders() {
    if (out_reader.joinable()) out_reader.join();
    if (err_reader.joinable()) err_reader.join();
  }
};

std::unique_ptr<Process> Process::Start(const ProcessOptions& options) {
  IgnoreSigpipeOnce();
  auto resolved = FindExecutable(options.file);
  if (!resolved)
    throw IoError("Executable not found: " + options.file);

  std::vector<std::string> argv_s;
  argv_s.push_back(options.file);
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers go into the strings of argv_s, so they are taken only once that vector is
  // complete; a later push_back could move the strings.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  if (options.environment) {
    env = *options.environment;
  } else {
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      size_t eq = kv.find('=');
      // Splits at the first '=', so "A=b=c" gives A the value "b=c". Entries without one are
      // dropped.
      if (eq == std::string_view::npos) continue;
      env[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
  }
  // Applied last, to a given environment as well as to the inherited one: a value sets or replaces
  // the variable, and an empty optional removes it.
  for (const auto& [k, v] : options.env_overrides) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_s;
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  Pipe in, out, err;
  int devnull = -1;
  auto cleanup = [&] {
    Pipe::Close(in.read_fd), Pipe::Close(in.write_fd);
    Pipe::Close(out.read_fd), Pipe::Close(out.write_fd);
    Pipe::Close(err.read_fd), Pipe::Close(err.write_fd);
    Pipe::Close(devnull);
  };
  try {
    if (options.pipe_stdin) {
      in.Open();
    } else {
      devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    // Merging needs the stdout pipe even when stdout was not asked for, as both streams are sent
    // into it; stdout is then captured too.
    if (options.capture_stdout || options.merge_stderr) out.Open();
    if (options.capture_stderr && !options.merge_stderr) err.Open();
  } catch (...) {
    cleanup();
    throw;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive into the program while
  // the original pipe ends are closed by the exec.
  posix_spawn_file_actions_adddup2(&fa, options.pipe_stdin ? in.read_fd : devnull, 0);
  if (out.write_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out.write_fd, 1);
  if (options.merge_stderr)
    posix_spawn_file_actions_adddup2(&fa, out.write_fd, 2);
  else if (err.write_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err.write_fd, 2);
  if (options.working_directory)
    posix_spawn_file_actions_addchdir_np(&fa, options.working_directory->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, empty;
  // Ignored signals stay ignored across an exec, so SIGPIPE, which IgnoreSigpipeOnce ignores here,
  // must be put back to its default for the child. The empty mask likewise keeps signals blocked
  // in this thread from staying blocked there.
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGCHLD);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Zero makes the child lead a new group whose id is its own pid, which is what KillGroup and the
  // registry rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  int rc;
  {
    ChildStartLock start;
    rc = posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
    if (rc == 0) start.Register(pid);
  }
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used for the message and not errno.
  if (rc != 0) {
    cleanup();
    throw IoError("Unable to start " + options.file + ": " + std::strerror(rc));
  }
  auto p = std::unique_ptr<Process>(new Process());
  p->pid_ = pid;
  p->impl_ = std::make_unique<Impl>();
  Impl& impl = *p->impl_;
  // The descriptor becomes readable when the child exits. If the kernel does not offer it, the
  // value is -1 and WaitFor polls with short sleeps.
  impl.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // The parent must drop its copies of the child's ends. An open write end here would keep the
  // readers from ever seeing the end of the output, and Wait would hang in JoinReaders.
  Pipe::Close(in.read_fd);
  Pipe::Close(out.write_fd);
  Pipe::Close(err.write_fd);
  Pipe::Close(devnull);
  impl.stdin_fd = in.write_fd;
  if (out.read_fd >= 0)
    impl.out_reader = std::thread(&Impl::Reader, &impl, out.read_fd, false, options.on_stdout);
  if (err.read_fd >= 0)
    impl.err_reader = std::thread(&Impl::Reader, &impl, err.read_fd, true, options.on_stderr);
  return p;
}

// A child that was not reaped is killed with its group and waited for, so no zombie remains. Stdin
// is closed before the join, so a descendant still reading it sees the end of input and can
// finish.
Process::~Process() {
  if (!impl_) return;
  if (!impl_->reaped) {
    KillGroup(SIGKILL);
    Wait();
  }
  CloseStdin();
  impl_->JoinReaders();
  if (impl_->pidfd >= 0) close(impl_->pidfd);
  UnregisterChildProcessGroup(pid_);
}

// A pipe may take only part of the data, so the loop continues with the rest and blocks while the
// pipe is full. False means that stdin is closed or the write failed, for example with EPIPE after
// the child stopped reading.
bool Process::WriteStdin(std::string_view bytes) {
  int fd = impl_->stdin_fd;
  if (fd < 0) return false;
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Process::CloseStdin() { Pipe::Close(impl_->stdin_fd); }

// WNOHANG makes waitpid return 0 while the child runs. A successful call reaps it, so the exit
// code is stored at once and later calls answer from `reaped`.
bool Process::HasExited() {
  if (impl_->reaped) return true;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    impl_->reaped = true;
    exit_code_ = DecodeStatus(status);
    return true;
  }
  return false;
}

bool Process::WaitFor(std::chrono::milliseconds timeout) {
  if (HasExited()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // The remaining time is computed anew on every pass, so a poll cut short by a signal does not
    // lengthen the wait. Less than a millisecond rounds to zero and leads to the final check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return HasExited();
    if (impl_->pidfd >= 0) {
      pollfd pfd{impl_->pidfd, POLLIN, 0};
      poll(&pfd, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
    if (HasExited()) return true;
  }
}

int Process::Wait() {
  if (!impl_->reaped) {
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
    exit_code_ = DecodeStatus(status);
  }
  // Joining here makes the captured text complete for the caller, but it also waits for
  // descendants that still hold the output pipes.
  impl_->JoinReaders();
  return exit_code_;
}

void Process::KillGroup(int signal_number) {
  // A negative pid addresses the whole group. The guard matters because zero would mean this
  // program's own group.
  if (pid_ > 0) kill(-pid_, signal_number);
}

// Returns a copy made under the lock. While the child runs, it holds only what has been read so
// far.
std::string Process::StdoutText() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->out;
}

std::string Process::StderrText() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->err;
}

ProcessResult RunProcess(const ProcessOptions& options, std::string_view input,
                         std::stop_token stop,
                         std::optional<std::chrono::milliseconds> timeout,
                         std::chrono::milliseconds kill_grace) {
  auto p = Process::Start(options);
  ProcessResult result;
  if (options.pipe_stdin) {
    // Outputs are drained by their own threads, so a large input cannot
    // deadlock against a full output pipe.
    p->WriteStdin(input);
    p->CloseStdin();
  }
  auto deadline = timeout ? std::optional(std::chrono::steady_clock::now() + *timeout)
                          : std::nullopt;
  // Waiting in slices of 25 ms lets a stop request or the deadline be noticed soon, while an exit
  // ends the wait at once.
  while (!p->WaitFor(std::chrono::milliseconds(25))) {
    bool cancel = stop.stop_requested();
    bool expired = deadline && std::chrono::steady_clock::now() >= *deadline;
    if (cancel || expired) {
      result.canceled = cancel;
      // When both happen in the same pass the cancellation wins, so the two flags are never set
      // together.
      result.timed_out = expired && !cancel;
      p->KillGroup(SIGTERM);
      // SIGTERM gives the group kill_grace to finish by itself before it is killed.
      if (!p->WaitFor(kill_grace)) p->KillGroup(SIGKILL);
      break;
    }
  }
  // Whatever the leader did, nothing of its group outlives a cancellation.
  if (result.canceled || result.timed_out) p->KillGroup(SIGKILL);
  // Wait comes before the texts are copied, because it joins the readers.
  result.exit_code = p->Wait();
  result.stdout_text = p->StdoutText();
  result.stderr_text = p->StderrText();
  return result;
}

}  // namespace scrivette::platform
