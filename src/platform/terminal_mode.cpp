#include "platform/terminal_mode.h"

#include <unistd.h>

#include <cerrno>

namespace scrivette::platform {
namespace {

void MakeRaw(termios& settings, bool) {
  cfmakeraw(&settings);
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

std::unique_ptr<TerminalModeScope> TerminalModeScope::TrySetEcho(int fd, bool echo,
                                                                 TerminalModeFailure* failure) {
  return TryChange(fd, &SetEcho, echo, failure);
}

bool TerminalModeScope::Restore() {
  if (!active_) return true;
  active_ = false;
  return tcsetattr(fd_, TCSANOW, &saved_) == 0;
}

bool TrySetTerminalEcho(int fd, bool echo) {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return false;
  SetEcho(settings, echo);
  return tcsetattr(fd, TCSANOW, &settings) == 0;
}

}  // namespace scrivette::platform
