#include "terminal/recording.h"

#include <chrono>

namespace scrivette {

RecordingSession::RecordingSession(int width, int height) {
  header.width = width;
  header.height = height;
  header.timestamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
}

RecordingSession::RecordingSession(AsciicastHeader h) : header(std::move(h)) {}

RecordingSession::RecordingSession(const RecordingSession& other) {
  std::lock_guard lock(other.sync_root_);
  header = other.header;
  events = other.events;
  exit_code = other.exit_code;
  duration_seconds = other.duration_seconds;
}

void RecordingSession::AddEvent(double time, std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(sync_root_);
  events.push_back(AsciicastEvent{time, "o", std::string(data)});
}

size_t RecordingSession::GetEventCount() const {
  std::lock_guard lock(sync_root_);
  return events.size();
}

}  // namespace scrivette
