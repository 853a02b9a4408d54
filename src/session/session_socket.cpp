/*
 * Connects to a session's Unix socket and trades text lines over it under a time limit. The socket
 * is non-blocking: WriteLine and ReadLine try their system call first and turn to Await when it
 * reports EAGAIN. Waits are cut into slices of at most 50 ms, with the stop token checked between
 * them. Connect comes first, since the object it returns owns the descriptor the other calls use.
 */
#include "session/session_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "cli/termination_signals.h"
#include "common/errors.h"

namespace scrivette::session {
namespace {

// Waits are cut into slices this long so that a stop is seen promptly.
constexpr std::chrono::milliseconds kStopCheckSlice{50};

// The time left as a poll timeout: 120 ms left gives 50, 20 ms gives 20, and a passed deadline
// gives 0, not a negative number, which poll would take as no limit.
int SliceMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, kStopCheckSlice.count()));
}

}  // namespace

void SleepUntil(Clock::time_point deadline, std::stop_token stop) {
  TerminationSignals::WatchFromNow();
  while (Clock::now() < deadline) {
    if (stop.stop_requested()) throw OperationCanceled();
    std::this_thread::sleep_for(std::min<Clock::duration>(deadline - Clock::now(), kStopCheckSlice));
  }
  // Checked once more so that a stop is reported even when the deadline had passed on entry or the
  // stop came during the last slice.
  if (stop.stop_requested()) throw OperationCanceled();
}

SessionSocket SessionSocket::Connect(const std::filesystem::path& path, Clock::time_point deadline,
                                     std::stop_token stop) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the zeroed address supplies.
  if (path.native().size() >= sizeof address.sun_path) throw IoError("The session socket path is too long.");
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  while (true) {
    if (stop.stop_requested()) throw OperationCanceled();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw IoError(std::string("Cannot create a socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return SessionSocket(fd);
    // Saved first, as close may overwrite errno.
    int error_number = errno;
    ::close(fd);
    // A full queue of waiting connections: the worker is busy.
    if (error_number == EAGAIN || error_number == EINTR) {
      // Tested after a failed attempt, so one attempt is made even when the deadline has already
      // passed.
      if (Clock::now() >= deadline) throw TimeoutError("Connecting to the managed session host timed out.");
      SleepUntil(std::min(deadline, Clock::now() + std::chrono::milliseconds(5)), stop);
      continue;
    }
    throw IoError("Cannot connect to the managed session host: " + std::string(std::strerror(error_number)));
  }
}

SessionSocket::~SessionSocket() {
  if (fd_ >= 0) ::close(fd_);
}

void SessionSocket::Await(short events, Clock::time_point deadline, std::stop_token stop) {
  while (true) {
    if (stop.stop_requested()) throw OperationCanceled();
    pollfd p{fd_, events, 0};
    int ready = ::poll(&p, 1, SliceMs(deadline));
    // poll also reports a hang-up or a socket error as ready; the caller's next send or recv then
    // finds out which.
    if (ready > 0) return;
    // A worker answers within a slice; a wait past it may be a long one.
    // The token was only ever looked at between slices, so a signal that
    // came during this one is handled as early as before.
    TerminationSignals::WatchFromNow();
    if (ready < 0 && errno != EINTR) throw IoError(std::string("Waiting on the session socket failed: ") + std::strerror(errno));
    if (Clock::now() >= deadline) throw TimeoutError("The managed session host did not answer in time.");
  }
}

void SessionSocket::WriteLine(std::string_view line, Clock::time_point deadline, std::stop_token stop) {
  std::string out(line);
  out += '\n';
  std::string_view left = out;
  while (!left.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE. A
    // short write is normal: the sent part is cut off and the loop sends the rest.
    ssize_t n = ::send(fd_, left.data(), left.size(), MSG_NOSIGNAL);
    if (n > 0) {
      left.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      Await(POLLOUT, deadline, stop);
      continue;
    }
    throw IoError("Writing to the managed session host failed: " + std::string(std::strerror(errno)));
  }
}

std::optional<std::string> SessionSocket::ReadLine(Clock::time_point deadline, std::stop_token stop) {
  while (true) {
    size_t end = buffer_.find_first_of("\r\n");
    if (end != std::string::npos) return buffer_.substr(0, end);
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      if (buffer_.empty()) return std::nullopt;
      // The peer closed after an unterminated line. It is returned as it stands, and the emptied
      // buffer makes a further call return none.
      return std::exchange(buffer_, std::string());
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      Await(POLLIN, deadline, stop);
      continue;
    }
    // A reset counts as a close without an answer.
    if (errno == ECONNRESET) return std::nullopt;
    throw IoError("Reading from the managed session host failed: " + std::string(std::strerror(errno)));
  }
}

}  // namespace scrivette::session
