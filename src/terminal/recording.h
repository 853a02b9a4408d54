// A recording: the asciicast v2 header, the ordered timed events, and the
// recorded command's exit code and run time when known. Recorders append
// from their reader task while other tasks count, so AddEvent and
// GetEventCount go through SyncRoot(); direct reads of `events` take no lock
// and happen after recording has finished (or on a copy made under it).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {

struct AsciicastHeader {
  int version = 2;
  int width = 0;
  int height = 0;
  int64_t timestamp = 0;  // Unix seconds
};

struct AsciicastEvent {
  double time = 0;          // seconds since the start of the recording
  std::string type = "o";   // only "o" (output) drives the screen
  std::string data;

  bool operator==(const AsciicastEvent&) const = default;
};

class RecordingSession {
 public:
  // Header version 2, the given size, timestamp now (UTC Unix seconds).
  RecordingSession(int width, int height);
  explicit RecordingSession(AsciicastHeader header);
  // Copies header, events, exit code and duration under the source's lock.
  RecordingSession(const RecordingSession& other);
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Appends an "o" event; empty data adds nothing.
  void AddEvent(double time, std::string_view data);
  size_t GetEventCount() const;
  std::mutex& SyncRoot() const { return sync_root_; }

  AsciicastHeader header;
  std::vector<AsciicastEvent> events;
  std::optional<int> exit_code;
  std::optional<double> duration_seconds;

 private:
  mutable std::mutex sync_root_;
};

}  // namespace scrivette
