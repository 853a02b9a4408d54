// A child process on its own pseudo-terminal: the child is a session leader
// with the slave side as its controlling terminal and stdin/stdout/stderr;
// this process keeps the master side. End of output shows as EIO on the
// master, which Read reports as kEnd. Every blocking call can be woken by
// Interrupt(), so a reader thread can always be joined.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"

namespace scrivette::platform {

// The pseudo-terminal itself could not be created (no /dev/ptmx, no free
// pty, no slave device). Callers may fall back to plain pipes; any other
// start failure is an IoError.
class PtyUnavailableError : public IoError {
 public:
  using IoError::IoError;
};

struct PtySpawnOptions {
  std::string name = "scrivette";
  int columns = 80;
  int rows = 24;
  // Empty: this process's current directory.
  std::string working_directory;
  // A name containing '/' is a path; otherwise it is looked up on PATH.
  std::string application;
  std::vector<std::string> arguments;  // after argv[0]
  // Set when the arguments are already quoted into one Windows command
  // line; on POSIX the arguments are always an argument vector.
  bool arguments_quoted = false;
  // The child's complete environment; nothing is inherited.
  std::map<std::string, std::string> environment;
};

class PtyProcess {
 public:
  enum class ReadStatus {
    kData,         // `bytes` bytes were read
    kEnd,          // every slave handle is closed (EIO or EOF): normal end
    kInterrupted,  // Interrupt() was called
    kTimeout,      // the optional time-out passed without data
  };
  struct ReadResult {
    ReadStatus status = ReadStatus::kEnd;
    size_t bytes = 0;
  };

  // Throws PtyUnavailableError when no pty can be opened, IoError when the
  // program or the working directory cannot be used, ArgumentError for a
  // size outside 1..65535.
  static std::unique_ptr<PtyProcess> Spawn(const PtySpawnOptions& options);

  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;
  // Disposes (ends the process group, reaps the child) and closes every
  // descriptor. Threads using this object must have been joined.
  ~PtyProcess();

  pid_t Pid() const { return pid_; }
  // The master side, for terminal settings (echo) of the child's terminal.
  int MasterFd() const { return master_fd_; }

  // Blocks until output, end of output, Interrupt() or the time-out
  // (negative = none). Throws IoError for unexpected read failures.
  ReadResult Read(char* buffer, size_t capacity, int timeout_ms = -1);
  // Writes every byte as typed input. False when the terminal is closed or
  // Interrupt() was called before all bytes were written.
  bool Write(std::string_view bytes);
  // Sets the terminal size; the child's foreground group gets SIGWINCH.
  void Resize(int columns, int rows);

  // Waits up to `timeout_ms` (0 = just check, negative = no limit) for the
  // child to exit and reaps it. True when it has exited.
  bool WaitForExit(int timeout_ms);
  // Exit status once exited: the code, or 128 + signal number.
  std::optional<int> ExitCode() const;

  // Wakes every blocked Read/Write, now and later (sticky).
  void Interrupt();
  // Sends a signal to the child's process group.
  void KillGroup(int signal_number);
  // Interrupts, hangs up the process group (SIGHUP, then SIGKILL when the
  // child has not exited after `grace_ms`) and reaps the child, waiting at
  // most kKillReapTimeoutMs after the kill. Idempotent.
  void Dispose(int grace_ms = 200);
  static constexpr int kKillReapTimeoutMs = 1000;

 private:
  PtyProcess() = default;
  bool TryReap(bool block);

  pid_t pid_ = -1;
  int master_fd_ = -1;
  int wake_fd_ = -1;   // eventfd: readable once interrupted
  int pid_fd_ = -1;    // pidfd when the kernel offers one
  mutable std::mutex reap_mutex_;
  std::optional<int> exit_code_;
  std::atomic<bool> disposed_{false};
  std::atomic<bool> interrupted_{false};
};

}  // namespace scrivette::platform
