#include "session/process_info.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/errors.h"

namespace scrivette::session {
namespace {

constexpr int64_t kStartTimeTolerance = 2 * SessionTime::kTicksPerSecond;

// Reads a small /proc file whole; false when it does not exist.
bool ReadProcFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ESRCH) return false;
    throw IoError("Cannot read " + path + ": " + std::strerror(errno));
  }
  out.clear();
  char buffer[4096];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error_number = errno;
      ::close(fd);
      // The process went away between open and read.
      if (error_number == ESRCH) return false;
      throw IoError("Cannot read " + path + ": " + std::strerror(error_number));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// Boot time in whole seconds since the epoch, as the kernel gives it
// ("btime" of /proc/stat): the wall clock less the time since boot. Both
// clocks are read without a system call; /proc/stat, which lists every
// processor's and interrupt's counters, costs more to read than the whole
// rest of a liveness check.
int64_t BootTimeSeconds() {
  static const int64_t boot = [] {
    timespec wall{};
    timespec since_boot{};
    if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
      throw IoError(std::string("Cannot read the system clocks: ") + std::strerror(errno));
    }
    int64_t nanoseconds = (static_cast<int64_t>(wall.tv_sec) - since_boot.tv_sec) * 1'000'000'000 +
                          (static_cast<int64_t>(wall.tv_nsec) - since_boot.tv_nsec);
    return nanoseconds / 1'000'000'000;
  }();
  return boot;
}

}  // namespace

std::optional<ProcessStatus> LookUpProcess(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::string stat;
  if (!ReadProcFile("/proc/" + std::to_string(pid) + "/stat", stat)) return std::nullopt;
  // The command name in parentheses may hold anything, so the fields are
  // counted from the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) throw IoError("Unexpected /proc stat format.");
  std::string_view rest = std::string_view(stat).substr(close + 2);
  ProcessStatus status;
  status.exited = rest[0] == 'Z' || rest[0] == 'X';
  // After the state, field 22 (starttime) is the 20th blank-separated field.
  size_t pos = 0;
  for (int field = 0; field < 19; ++field) {
    pos = rest.find(' ', pos);
    if (pos == std::string_view::npos) throw IoError("Unexpected /proc stat format.");
    ++pos;
  }
  unsigned long long start_ticks = std::strtoull(rest.data() + pos, nullptr, 10);
  static const long clock_ticks = sysconf(_SC_CLK_TCK);
  int64_t start = SessionTime::kUnixEpochTicks + BootTimeSeconds() * SessionTime::kTicksPerSecond +
                  static_cast<int64_t>(start_ticks) * SessionTime::kTicksPerSecond / clock_ticks;
  status.started_at = SessionTime::FromTicks(start);
  return status;
}

std::optional<SessionTime> GetProcessStartedAt(pid_t pid) {
  auto status = LookUpProcess(pid);
  if (!status) return std::nullopt;
  return status->started_at;
}

bool IsRecordedProcessAlive(pid_t pid, const std::optional<SessionTime>& started_at) {
  if (pid <= 0) return false;
  auto status = LookUpProcess(pid);
  if (!status || status->exited) return false;
  if (!started_at) return true;
  int64_t difference = status->started_at.Ticks() - started_at->Ticks();
  return difference > -kStartTimeTolerance && difference < kStartTimeTolerance;
}

}  // namespace scrivette::session
