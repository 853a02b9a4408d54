#include "terminal/recording.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace scrivette {

AsciicastEventList::AsciicastEventList(const AsciicastEventList& other) { *this = other; }

AsciicastEventList& AsciicastEventList::operator=(const AsciicastEventList& other) {
  if (this == &other) return *this;
  clear();
  for (AsciicastEventView event : other) Add(event.time, event.type, event.data);
  return *this;
}

AsciicastEventList& AsciicastEventList::operator=(const std::vector<AsciicastEvent>& events) {
  clear();
  for (const AsciicastEvent& event : events) push_back(event);
  return *this;
}

const char* AsciicastEventList::StoreText(std::string_view data) {
  if (data.empty()) return nullptr;
  if (data.size() > kTextBlock / 4) {
    // A large text gets its own block, so the shared block in use is not
    // left mostly empty.
    auto block = std::make_unique_for_overwrite<char[]>(data.size());
    std::memcpy(block.get(), data.data(), data.size());
    text_blocks_.push_back(std::move(block));
    return text_blocks_.back().get();
  }
  if (text_block_ == nullptr || text_capacity_ - text_used_ < data.size()) {
    // Not zeroed: a page of a block is touched only once text reaches it,
    // so a short recording does not pay for the whole block.
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
    text_block_ = text_blocks_.back().get();
    text_capacity_ = kTextBlock;
    text_used_ = 0;
  }
  char* at = text_block_ + text_used_;
  std::memcpy(at, data.data(), data.size());
  text_used_ += data.size();
  return at;
}

uint32_t AsciicastEventList::TypeIndex(std::string_view type) {
  // Recordings hold "o" and a few other kinds at most.
  for (size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) return static_cast<uint32_t>(i);
  }
  types_.emplace_back(type);
  return static_cast<uint32_t>(types_.size() - 1);
}

void AsciicastEventList::Add(double time, std::string_view type, std::string_view data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("An event's text is too long.");
  }
  const uint32_t type_index = TypeIndex(type);
  const char* text = StoreText(data);
  if ((size_ >> kRecordShift) == records_.size()) {
    records_.push_back(std::make_unique_for_overwrite<Record[]>(kRecordsPerBlock));
  }
  RecordAt(size_) = Record{time, text, static_cast<uint32_t>(data.size()), type_index};
  ++size_;
}

void AsciicastEventList::SetData(size_t index, std::string_view data) {
  if (data.size() > std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("An event's text is too long.");
  }
  Record& record = RecordAt(index);
  if (data.size() <= record.length) {
    // In place: the old text is this event's alone.
    if (!data.empty()) std::memmove(const_cast<char*>(record.data), data.data(), data.size());
  } else {
    record.data = StoreText(data);
  }
  record.length = static_cast<uint32_t>(data.size());
}

void AsciicastEventList::clear() {
  records_.clear();
  size_ = 0;
  text_blocks_.clear();
  text_used_ = 0;
  text_capacity_ = 0;
  text_block_ = nullptr;
  types_.assign(1, "o");
}

AsciicastEventView AsciicastEventList::operator[](size_t index) const {
  const Record& record = RecordAt(index);
  return AsciicastEventView{record.time, types_[record.type],
                            std::string_view(record.data, record.length)};
}

bool AsciicastEventList::operator==(const AsciicastEventList& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

bool AsciicastEventList::operator==(const std::vector<AsciicastEvent>& other) const {
  return size_ == other.size() && std::equal(begin(), end(), other.begin());
}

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
  events.Add(time, "o", data);
}

size_t RecordingSession::GetEventCount() const {
  std::lock_guard lock(sync_root_);
  return events.size();
}

}  // namespace scrivette
