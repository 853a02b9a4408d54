// Terminal settings changed for the length of a scope: raw input for
// forwarding keys to a child, echo off on a child's pseudo-terminal. A scope
// restores exactly the settings it saved when it is destroyed, on every way
// out.
#pragma once

#include <termios.h>

#include <memory>

namespace scrivette::platform {

// Why a scope could not be opened: the failing call ("tcgetattr" or
// "tcsetattr") and its errno.
struct TerminalModeFailure {
  const char* call = nullptr;
  int error_number = 0;
};

// The local flags switched by the echo setting of a pseudo-terminal.
inline constexpr tcflag_t kEchoFlags = ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL;

class TerminalModeScope {
 public:
  // Raw mode as cfmakeraw defines it, VMIN 1, VTIME 0, applied at once.
  // nullptr (and `failure` filled) when `fd` is not a terminal or a call fails.
  static std::unique_ptr<TerminalModeScope> TryEnableRaw(int fd,
                                                         TerminalModeFailure* failure = nullptr);
  // Keys one at a time without echo (ICANON and ECHO off, VMIN 1, VTIME 0),
  // while Ctrl+C still interrupts. nullptr on failure.
  static std::unique_ptr<TerminalModeScope> TryEnableCbreak(int fd,
                                                            TerminalModeFailure* failure = nullptr);
  // Sets or clears kEchoFlags. nullptr on failure.
  static std::unique_ptr<TerminalModeScope> TrySetEcho(int fd, bool echo,
                                                       TerminalModeFailure* failure = nullptr);

  TerminalModeScope(const TerminalModeScope&) = delete;
  TerminalModeScope& operator=(const TerminalModeScope&) = delete;
  ~TerminalModeScope() { Restore(); }

  // Applies the saved settings at once; only the first call acts. False
  // when applying failed. A process moved to the background meanwhile still
  // restores them rather than being stopped.
  bool Restore();
  const termios& Saved() const { return saved_; }

 private:
  TerminalModeScope(int fd, const termios& saved);
  static std::unique_ptr<TerminalModeScope> TryChange(int fd, void (*change)(termios&, bool),
                                                      bool flag, TerminalModeFailure* failure);

  int fd_;
  termios saved_;
  bool active_ = true;
  int exit_slot_ = -1;  // in the registry RestoreTerminalModesForExit reads
};

// Sets or clears kEchoFlags without a scope; false on any failure (not a
// terminal, a closed descriptor). Never throws.
bool TrySetTerminalEcho(int fd, bool echo);

// Whether this process's group is the foreground group of the terminal on
// `fd`. A background job (started with &) is not: changing the terminal
// settings from there would stop it with SIGTTOU, and they belong to the
// job that owns the terminal anyway. False when `fd` is no terminal.
bool IsForegroundProcessGroup(int fd);

// Puts back the settings of every scope that is still active. For a process
// that ends without unwinding (the forced exit after an ignored Ctrl+C):
// only async-signal-safe calls.
void RestoreTerminalModesForExit();

// Whether writing to `fd` would stop this process: a terminal with TOSTOP
// set whose foreground group is not ours.
bool WouldStopOnTerminalWrite(int fd);

}  // namespace scrivette::platform
