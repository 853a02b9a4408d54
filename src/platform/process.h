// The one runner for child processes: posix_spawn with an argument vector
// (never a shell unless the caller names one), stdin /dev/null unless piped,
// every redirected stream drained, the child in its own process group so that
// cancellation kills the whole tree.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette::platform {

struct ProcessOptions {
  // A name containing '/' is a path; otherwise it is looked up on PATH only.
  std::string file;
  std::vector<std::string> args;  // after argv[0]
  std::optional<std::string> working_directory;
  // Complete environment; empty optional = inherit this process's.
  std::optional<std::map<std::string, std::string>> environment;
  // Applied on top of the inherited (or given) environment; nullopt removes.
  std::map<std::string, std::optional<std::string>> env_overrides;
  bool pipe_stdin = false;       // else /dev/null
  bool capture_stdout = true;    // else inherited
  bool capture_stderr = true;    // else inherited
  bool merge_stderr = false;     // stderr into the stdout capture
  // Called with each chunk as it is read (in addition to capturing).
  std::function<void(std::string_view)> on_stdout;
  std::function<void(std::string_view)> on_stderr;
};

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool canceled = false;
};

// Resolves an executable: a name with '/' must be a regular executable file;
// otherwise each PATH entry (never the current directory) is tried.
std::optional<std::string> FindExecutable(std::string_view name);

class Process {
 public:
  // Throws IoError (message names the file) when the program cannot start.
  static std::unique_ptr<Process> Start(const ProcessOptions& options);
  ~Process();  // kills the group and reaps when still running

  pid_t Pid() const { return pid_; }
  // Writes all bytes to the child's stdin; false when the pipe is closed.
  bool WriteStdin(std::string_view bytes);
  void CloseStdin();
  // Waits for exit and for the output streams to be drained.
  int Wait();
  // Waits up to `timeout`; true when the child exited.
  bool WaitFor(std::chrono::milliseconds timeout);
  bool HasExited();
  // Signals the whole process group.
  void KillGroup(int signal_number);
  std::string StdoutText();
  std::string StderrText();
  int ExitCode() const { return exit_code_; }

 private:
  struct Impl;
  Process() = default;
  pid_t pid_ = -1;
  int exit_code_ = -1;
  std::unique_ptr<Impl> impl_;
};

// Runs to completion. `input` is written to stdin when pipe_stdin is set.
// On cancellation or time-out the process group is killed (SIGTERM, then
// SIGKILL after `kill_grace`) and the result says so.
ProcessResult RunProcess(const ProcessOptions& options, std::string_view input = {},
                         std::stop_token stop = {},
                         std::optional<std::chrono::milliseconds> timeout = {},
                         std::chrono::milliseconds kill_grace = std::chrono::milliseconds(500));

// Every child started by Process::Start or PtyProcess::Spawn leads a process
// group of its own, listed here from its start until its owner releases it.
void RegisterChildProcessGroup(pid_t group) noexcept;
void UnregisterChildProcessGroup(pid_t group) noexcept;
// Held from before a child is started until it is registered: a forced exit
// meanwhile waits for the registration and kills the new child too, instead
// of missing a child that has started but is not listed yet.
class ChildStartLock {
 public:
  ChildStartLock();
  ~ChildStartLock();
  ChildStartLock(const ChildStartLock&) = delete;
  ChildStartLock& operator=(const ChildStartLock&) = delete;
  // RegisterChildProcessGroup while the lock is held.
  void Register(pid_t group) noexcept;
};
// Sends SIGKILL to every listed group, for a forced exit that must leave no
// tool (ffmpeg, rsvg-convert) or recorded command running. Never throws.
void KillChildProcessGroups() noexcept;

}  // namespace scrivette::platform
