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

uint64_t AsciicastEventList::StoreText(std::string_view data) {
  if (data.empty()) return 0;  // never read
  if (data.size() > kSlotBytes / 4) {
    // A large text gets a block and slots of its own, so the shared block
    // in use is not left mostly empty.
    const size_t slots = (data.size() + kSlotBytes - 1) >> kSlotShift;
    auto block = std::make_unique_for_overwrite<char[]>(data.size());
    std::memcpy(block.get(), data.data(), data.size());
    const uint64_t place = uint64_t{slots_.size()} << kSlotShift;
    for (size_t i = 0; i < slots; ++i) slots_.push_back(block.get() + (i << kSlotShift));
    text_blocks_.push_back(std::move(block));
    shared_slot_ = false;
    return place;
  }
  if (!shared_slot_ || kSlotBytes - slot_used_ < data.size()) {
    // Not zeroed: a page of a block is touched only once text reaches it,
    // so a short recording does not pay for the whole block.
    text_blocks_.push_back(std::make_unique_for_overwrite<char[]>(kSlotBytes));
    slots_.push_back(text_blocks_.back().get());
    shared_slot_ = true;
    slot_used_ = 0;
  }
  const uint64_t place = (uint64_t{slots_.size() - 1} << kSlotShift) + slot_used_;
  if (!data.empty()) std::memcpy(slots_.back() + slot_used_, data.data(), data.size());
  slot_used_ += data.size();
  return place;
}

uint64_t AsciicastEventList::Pack(size_t index, uint64_t place, size_t length, bool other_type) {
  if (place >= (uint64_t{1} << (64 - kPlaceShift))) {
    throw std::length_error("A recording's text is too long.");
  }
  uint64_t packed = (place << kPlaceShift) | (other_type ? 1 : 0);
  auto at = std::lower_bound(long_lengths_.begin(), long_lengths_.end(), index,
                             [](const std::pair<size_t, size_t>& e, size_t i) { return e.first < i; });
  const bool listed = at != long_lengths_.end() && at->first == index;
  if (length <= kMaxShortLength) {
    if (listed) long_lengths_.erase(at);
    return packed | (uint64_t{length} << 2);
  }
  if (listed) {
    at->second = length;
  } else {
    long_lengths_.insert(at, {index, length});
  }
  return packed | 2;
}

size_t AsciicastEventList::LengthOf(size_t index, uint64_t packed) const {
  if ((packed & 2) == 0) return static_cast<size_t>((packed >> 2) & kMaxShortLength);
  auto at = std::lower_bound(long_lengths_.begin(), long_lengths_.end(), index,
                             [](const std::pair<size_t, size_t>& e, size_t i) { return e.first < i; });
  return at->second;
}

std::string_view AsciicastEventList::TypeOf(size_t index, uint64_t packed) const {
  if ((packed & 1) == 0) return "o";
  auto at = std::lower_bound(other_types_.begin(), other_types_.end(), index,
                             [](const std::pair<size_t, uint32_t>& e, size_t i) { return e.first < i; });
  return types_[at->second];
}

void AsciicastEventList::Add(double time, std::string_view type, std::string_view data) {
  const bool other_type = type != "o";
  if (other_type) {
    // Recordings hold a few kinds of events at most.
    uint32_t kind = 0;
    while (kind < types_.size() && types_[kind] != type) ++kind;
    if (kind == types_.size()) types_.emplace_back(type);
    other_types_.emplace_back(size_, kind);
  }
  const uint64_t place = StoreText(data);
  if ((size_ >> kRecordShift) == records_.size()) {
    records_.push_back(std::make_unique_for_overwrite<Record[]>(kRecordsPerBlock));
  }
  RecordAt(size_) = Record{time, Pack(size_, place, data.size(), other_type)};
  ++size_;
}

void AsciicastEventList::SetData(size_t index, std::string_view data) {
  Record& record = RecordAt(index);
  const uint64_t place = record.packed >> kPlaceShift;
  const bool other_type = (record.packed & 1) != 0;
  if (data.size() <= LengthOf(index, record.packed)) {
    // In place: the old text is this event's alone.
    if (!data.empty()) std::memmove(const_cast<char*>(TextAt(place)), data.data(), data.size());
    record.packed = Pack(index, place, data.size(), other_type);
  } else {
    record.packed = Pack(index, StoreText(data), data.size(), other_type);
  }
}

void AsciicastEventList::clear() {
  records_.clear();
  size_ = 0;
  text_blocks_.clear();
  slots_.clear();
  slot_used_ = 0;
  shared_slot_ = false;
  other_types_.clear();
  long_lengths_.clear();
  types_.clear();
}

AsciicastEventView AsciicastEventList::operator[](size_t index) const {
  const Record& record = RecordAt(index);
  const size_t length = LengthOf(index, record.packed);
  return AsciicastEventView{record.time, TypeOf(index, record.packed),
                            std::string_view(length ? TextAt(record.packed >> kPlaceShift) : "",
                                             length)};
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

void RecordingSession::SendEventsTo(RecordingEventSink* sink) {
  std::lock_guard lock(sync_root_);
  sink_ = sink;
  if (sink_ != nullptr) sink_->Begin(header);
}

void RecordingSession::AddEvent(double time, std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(sync_root_);
  AppendEvent(time, "o", data);
}

void RecordingSession::AppendEvent(double time, std::string_view type, std::string_view data) {
  if (sink_ != nullptr) {
    sink_->Add(time, type, data);
    ++sent_;
  } else {
    events.Add(time, type, data);
  }
}

size_t RecordingSession::GetEventCount() const {
  std::lock_guard lock(sync_root_);
  return events.size() + sent_;
}

}  // namespace scrivette
