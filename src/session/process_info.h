// Process lookup by id from /proc: whether the process exists, whether it
// has exited (a zombie not yet reaped counts as exited) and when it started,
// so that a recorded worker or child can be told apart from a later process
// that got the same id.
#pragma once

#include <sys/types.h>

#include <optional>

#include "session/session_time.h"

namespace scrivette::session {

struct ProcessStatus {
  bool exited = false;
  SessionTime started_at;
};

// None when no process has that id. Throws IoError when /proc cannot be
// read for another reason (the caller decides what that means).
std::optional<ProcessStatus> LookUpProcess(pid_t pid);

// The start time of a live process, none when there is no such process.
std::optional<SessionTime> GetProcessStartedAt(pid_t pid);

// A recorded process is alive when a process with the id exists, has not
// exited and, when a start time was recorded, started less than two seconds
// before or after it.
bool IsRecordedProcessAlive(pid_t pid, const std::optional<SessionTime>& started_at);

}  // namespace scrivette::session
