#include "platform/terminal_mode.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace scrivette::platform {
namespace {

// Active scopes, for a restore on an exit that skips destructors. A slot is
// claimed by storing its settings first and then publishing the descriptor;
// a scope nests at most a few deep, so a small fixed table is enough, and a
// scope that finds it full still works (it is just not restored at exit).
struct ExitSlot {
  std::atomic<int> fd{-1};
  termios saved{};
  unsigned long order = 0;  // creation order: nested scopes unwind newest first
};
constexpr int kExitSlots = 16;
ExitSlot g_exit_slots[kExitSlots];
std::atomic<unsigned long> g_exit_order{0};

int ClaimExitSlot(int fd, const termios& saved) {
  for (int i = 0; i < kExitSlots; ++i) {
    int expected = -1;
    // -2 reserves the slot while its settings are written.
    if (g_exit_slots[i].fd.compare_exchange_strong(expected, -2)) {
      g_exit_slots[i].saved = saved;
      g_exit_slots[i].order = ++g_exit_order;
      g_exit_slots[i].fd.store(fd);
      return i;
    }
  }
  return -1;
}

void ReleaseExitSlot(int slot) {
  if (slot >= 0) g_exit_slots[slot].fd.store(-1);
}

void MakeRaw(termios& settings, bool) {
  cfmakeraw(&settings);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

void MakeCbreak(termios& settings, bool) {
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
}

void SetEcho(termios& settings, bool echo) {
  if (echo) {
    settings.c_lflag |= kEchoFlags;
  } else {
    settings.c_lflag &= ~kEchoFlags;
  }
}

}  // namespace

std::unique_ptr<TerminalModeScope> TerminalModeScope::TryChange(int fd,
                                                                void (*change)(termios&, bool),
                                                                bool flag,
                                                                TerminalModeFailure* failure) {
  termios saved{};
  if (tcgetattr(fd, &saved) != 0) {
    if (failure) *failure = {"tcgetattr", errno};
    return nullptr;
  }
  termios changed = saved;
  change(changed, flag);
  if (tcsetattr(fd, TCSANOW, &changed) != 0) {
    if (failure) *failure = {"tcsetattr", errno};
    return nullptr;
  }
  return std::unique_ptr<TerminalModeScope>(new TerminalModeScope(fd, saved));
}

std::unique_ptr<TerminalModeScope> TerminalModeScope::TryEnableRaw(int fd,
                                                                   TerminalModeFailure* failure) {
  return TryChange(fd, &MakeRaw, false, failure);
}

std::unique_ptr<TerminalModeScope> TerminalModeScope::TryEnableCbreak(
    int fd, TerminalModeFailure* failure) {
  return TryChange(fd, &MakeCbreak, false, failure);
}

std::unique_ptr<TerminalModeScope> TerminalModeScope::TrySetEcho(int fd, bool echo,
                                                                 TerminalModeFailure* failure) {
  return TryChange(fd, &SetEcho, echo, failure);
}

TerminalModeScope::TerminalModeScope(int fd, const termios& saved)
    : fd_(fd), saved_(saved), exit_slot_(ClaimExitSlot(fd, saved)) {}

bool TerminalModeScope::Restore() {
  if (!active_) return true;
  active_ = false;
  ReleaseExitSlot(exit_slot_);
  exit_slot_ = -1;
  // With SIGTTOU blocked a process moved to the background meanwhile may
  // still put the settings back.
  sigset_t ttou;
  sigset_t previous;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &previous);
  bool restored = tcsetattr(fd_, TCSANOW, &saved_) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return restored;
}

bool WouldStopOnTerminalWrite(int fd) {
  if (!isatty(fd) || IsForegroundProcessGroup(fd)) return false;
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  return (settings.c_lflag & TOSTOP) != 0;
}

bool IsForegroundProcessGroup(int fd) {
  pid_t foreground = tcgetpgrp(fd);
  return foreground >= 0 && foreground == getpgrp();
}

void RestoreTerminalModesForExit() {
  // Newest first, as the scopes would have unwound, so that the settings
  // from before the outermost scope are the ones left.
  unsigned long below = ~0UL;
  while (true) {
    int newest = -1;
    for (int i = 0; i < kExitSlots; ++i) {
      if (g_exit_slots[i].fd.load() < 0 || g_exit_slots[i].order >= below) continue;
      if (newest < 0 || g_exit_slots[i].order > g_exit_slots[newest].order) newest = i;
    }
    if (newest < 0) return;
    below = g_exit_slots[newest].order;
    tcsetattr(g_exit_slots[newest].fd.load(), TCSANOW, &g_exit_slots[newest].saved);
  }
}

bool TrySetTerminalEcho(int fd, bool echo) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  SetEcho(settings, echo);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace scrivette::platform
