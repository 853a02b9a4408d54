// The client end of a session socket: connect with a time limit, write one
// request line, read one answer line. Every wait ends at a deadline or when
// the stop token is triggered, whichever comes first.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace scrivette::session {

using Clock = std::chrono::steady_clock;

// Blocks until `deadline` or a stop. Throws OperationCanceled on a stop.
void SleepUntil(Clock::time_point deadline, std::stop_token stop);

class SessionSocket {
 public:
  // One connect attempt, waiting at most until `deadline`. Throws IoError
  // when there is no listener, TimeoutError when it is busy past the
  // deadline, OperationCanceled on a stop.
  static SessionSocket Connect(const std::filesystem::path& path, Clock::time_point deadline, std::stop_token stop);

  SessionSocket(SessionSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SessionSocket& operator=(SessionSocket&&) = delete;
  ~SessionSocket();

  // Writes `line` and a line feed. Throws IoError, TimeoutError.
  void WriteLine(std::string_view line, Clock::time_point deadline, std::stop_token stop);
  // The next line without its end (LF, CR or CR LF); none when the other
  // side closed first. Throws IoError, TimeoutError, OperationCanceled.
  std::optional<std::string> ReadLine(Clock::time_point deadline, std::stop_token stop);

 private:
  explicit SessionSocket(int fd) : fd_(fd) {}
  // Waits for `events` on the socket. Throws TimeoutError, OperationCanceled.
  void Await(short events, Clock::time_point deadline, std::stop_token stop);

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace scrivette::session
