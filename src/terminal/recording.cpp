/*
 * Keeps a recording's events in compact form and hands them out again as views. Add writes two
 * variable-length codes per event, one for the time since the last whole-tick time and one for
 * text length and flags, while the text goes to separate blocks; what does not fit this pattern
 * goes to side lists sorted by event index. Decode replays the codes from the start of a group, or
 * from a per-thread cursor when reading in order. RecordingSession guards its calls with a lock
 * and passes each event either to a sink or to the list.
 */
#include "terminal/recording.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/numbers.h"
#include "common/varint.h"

namespace scrivette {

namespace {

// Ids start at 1, so a fresh cursor, whose list is 0, matches no list. Relaxed order is enough
// because the ids need only be distinct.
uint64_t NewListId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Where decoding stood before and after the event read last on this thread:
// reading events in order, or one event's fields one by one, then decodes
// each event once instead of from the start of its group.
struct DecodeCursor {
  uint64_t list = 0;
  size_t index = 0;
  struct State {
    int64_t ticks = 0;
    uint64_t place = 0;
    const uint8_t* at = nullptr;
  } before, after;
};
// One per thread, so const reads on several threads do not disturb each other's position. It is
// matched by list id rather than by address, so a list that takes a new id leaves old cursors
// harmlessly unmatched.
thread_local DecodeCursor cursor;

}  // namespace

AsciicastEventList::AsciicastEventList() : id_(NewListId()) {}

AsciicastEventList::AsciicastEventList(const AsciicastEventList& other) : id_(NewListId()) {
  *this = other;
}

AsciicastEventList::AsciicastEventList(AsciicastEventList&& other) noexcept : id_(NewListId()) {
  *this = std::move(other);
}

AsciicastEventList& AsciicastEventList::operator=(AsciicastEventList&& other) noexcept {
  if (this == &other) return *this;
  // The blocks change under this list, so cursors made for its old contents must stop matching;
  // other.clear() below does the same for the source.
  id_ = NewListId();
  group_blocks_ = std::move(other.group_blocks_);
  groups_ = std::exchange(other.groups_, 0);
  code_blocks_ = std::move(other.code_blocks_);
  // A full count means no room in the current code block, so the next Add to the emptied source
  // allocates one.
  code_used_ = std::exchange(other.code_used_, kCodeBlockBytes);
  size_ = std::exchange(other.size_, 0);
  last_ticks_ = std::exchange(other.last_ticks_, 0);
  next_place_ = std::exchange(other.next_place_, 0);
  text_blocks_ = std::move(other.text_blocks_);
  slots_ = std::move(other.slots_);
  slot_used_ = std::exchange(other.slot_used_, 0);
  shared_slot_ = std::exchange(other.shared_slot_, false);
  odd_times_ = std::move(other.odd_times_);
  other_types_ = std::move(other.other_types_);
  places_ = std::move(other.places_);
  replaced_ = std::move(other.replaced_);
  types_ = std::move(other.types_);
  other.clear();
  return *this;
}

AsciicastEventList& AsciicastEventList::operator=(const AsciicastEventList& other) {
  if (this == &other) return *this;
  clear();
  // Adding event by event packs the copy afresh: texts replaced in the source become ordinary ones
  // here, with no entries in replaced_.
  for (AsciicastEventView event : other) Add(event.time, event.type, event.data);
  return *this;
}

AsciicastEventList& AsciicastEventList::operator=(const std::vector<AsciicastEvent>& events) {
  clear();
  for (const AsciicastEvent& event : events) push_back(event);
  return *this;
}

namespace {

// Ticks of 100 ns: a recorder's times are whole ticks, and so is a cast's
// time of up to seven decimals once read.
constexpr double kTicksPerSecond = 1e7;

// The whole-tick count that `time` is exactly, if it is one.
std::optional<int64_t> WholeTicks(double time) {
  // The bound keeps the product inside int64_t: 9e11 s times 1e7 is 9e18, below about 9.22e18.
  if (!(std::fabs(time) < 9e11)) return std::nullopt;  // also NaN
  const auto ticks = static_cast<int64_t>(numbers::RoundHalfAwayFromZero(time * kTicksPerSecond));
  const double back = static_cast<double>(ticks) / kTicksPerSecond;
  // Compared bit by bit so that reading gives back the identical double. -0.0 fails, since 0 ticks
  // read back as +0.0, and so does 1/3, which reads back as 0.3333333.
  if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(time)) return std::nullopt;
  return ticks;
}

// Puts the sign in the lowest bit so that small steps either way give short codes: 0, -1, 1, -2
// become 0, 1, 2, 3.
uint64_t Zigzag(int64_t value) {
  return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

int64_t Unzigzag(uint64_t code) {
  return static_cast<int64_t>(code >> 1) ^ -static_cast<int64_t>(code & 1);
}

uint64_t GetCode(const uint8_t*& at) { return varint::Get<uint64_t>(at); }

// The value listed for `index` in an ascending list.
template <typename List>
auto Listed(List& list, size_t index) {
  // For an index that is not listed, this is the position where it would be inserted, which
  // SetData relies on; other callers read the entry only after a flag says it exists.
  return std::lower_bound(list.begin(), list.end(), index,
                          [](const auto& e, size_t i) { return e.first < i; });
}

}  // namespace

uint64_t AsciicastEventList::StoreText(std::string_view data) {
  if (data.empty()) return 0;  // never read
  if (data.size() > kSlotBytes / 4) {
    // A large text gets a block and slots of its own, so the shared block
    // in use is not left mostly empty.
    const size_t slots = (data.size() + kSlotBytes - 1) >> kSlotShift;
    auto block = std::make_unique_for_overwrite<char[]>(data.size());
    std::memcpy(block.get(), data.data(), data.size());
    const uint64_t place = uint64_t{slots_.size()} << kSlotShift;
    // Consecutive slots point into the one block, so a place plus an offset stays valid across
    // slot borders.
    for (size_t i = 0; i < slots; ++i) slots_.push_back(block.get() + (i << kSlotShift));
    text_blocks_.push_back(std::move(block));
    // The last slot now belongs to this text, so the next small one must open a new shared block
    // rather than write through slots_.back().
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
  std::memcpy(slots_.back() + slot_used_, data.data(), data.size());
  slot_used_ += data.size();
  return place;
}

// Does not check for room: Add makes sure of kGroupCodeBytes at each group's start, which must
// cover the codes of a whole group.
void AsciicastEventList::PutCode(uint64_t code) {
  uint8_t* const out = varint::Put(code_blocks_.back().get() + code_used_, code);
  code_used_ = static_cast<size_t>(out - code_blocks_.back().get());
}

void AsciicastEventList::Add(double time, std::string_view type, std::string_view data) {
  uint64_t flags = 0;
  if (type != "o") {
    // Recordings hold a few kinds of events at most.
    uint32_t kind = 0;
    while (kind < types_.size() && types_[kind] != type) ++kind;
    if (kind == types_.size()) types_.emplace_back(type);
    other_types_.emplace_back(size_, kind);
    flags |= kOtherType;
  }
  const uint64_t place = StoreText(data);
  // A text that follows straight after the previous one needs no entry, as Decode finds it by
  // adding lengths. An empty text has no place at all.
  if (!data.empty() && place != next_place_) {
    places_.emplace_back(size_, place);
    flags |= kPlaced;
  }
  if ((size_ & (kGroupSize - 1)) == 0) {
    // Code blocks change only between groups, so Decode can walk a whole group with one pointer.
    if (kCodeBlockBytes - code_used_ < kGroupCodeBytes) {
      code_blocks_.push_back(std::make_unique_for_overwrite<uint8_t[]>(kCodeBlockBytes));
      code_used_ = 0;
    }
    if ((groups_ >> kGroupBlockShift) == group_blocks_.size()) {
      group_blocks_.push_back(std::make_unique<Group[]>(size_t{1} << kGroupBlockShift));
    }
    // The group holds the state before its first event; that event's own time step and placing are
    // applied when its codes are read.
    group_blocks_.back()[groups_ & ((size_t{1} << kGroupBlockShift) - 1)] =
        Group{last_ticks_, next_place_, static_cast<uint32_t>(code_blocks_.size() - 1),
              static_cast<uint32_t>(code_used_)};
    ++groups_;
  }
  if (const std::optional<int64_t> ticks = WholeTicks(time)) {
    // A low bit of 0 marks a time step. From 0 to 0.5 s is 5,000,000 ticks, zigzag 10,000,000,
    // code 20,000,000; going back to 0.25 s then gives zigzag 4,999,999, code 9,999,998.
    PutCode(Zigzag(*ticks - last_ticks_) << 1);
    last_ticks_ = *ticks;
  } else {
    // last_ticks_ stays as it was, so the next step counts from the last whole-tick time; Decode
    // likewise leaves its ticks alone on code 1.
    odd_times_.emplace_back(size_, time);
    PutCode(1);
  }
  PutCode((uint64_t{data.size()} << kLengthShift) | flags);
  if (!data.empty()) next_place_ = place + data.size();
  ++size_;
}

// Starts at the nearest known state: the same event again, the one after it, or the start of its
// group. The index must be below size_, which is not checked here.
AsciicastEventList::Decoded AsciicastEventList::Decode(size_t index) const {
  DecodeCursor& c = cursor;
  const uint8_t* at;
  int64_t ticks;
  uint64_t place;
  size_t k;
  if (c.list == id_ && c.index == index) {
    at = c.before.at;
    ticks = c.before.ticks;
    place = c.before.place;
    k = index;
  } else if (c.list == id_ && c.index + 1 == index && (index & (kGroupSize - 1)) != 0) {
    at = c.after.at;
    ticks = c.after.ticks;
    place = c.after.place;
    k = index;
  } else {
    const Group& group = GroupAt(index >> kGroupShift);
    at = code_blocks_[group.block].get() + group.offset;
    ticks = group.ticks;
    place = group.place;
    k = index & ~(kGroupSize - 1);
  }
  for (;; ++k) {
    if (k == index) c.before = {ticks, place, at};
    const uint64_t time_code = GetCode(at);
    if ((time_code & 1) == 0) ticks += Unzigzag(time_code >> 1);
    const uint8_t* length_code = at;
    const uint64_t code = GetCode(at);
    const size_t length = static_cast<size_t>(code >> kLengthShift);
    if ((code & kPlaced) != 0) place = Listed(places_, k)->second;
    if (k == index) {
      Decoded d;
      d.time = (time_code & 1) == 0 ? static_cast<double>(ticks) / kTicksPerSecond
                                    : Listed(odd_times_, k)->second;
      d.flags = code & (kReplaced | kOtherType | kPlaced);
      // A replaced text is taken from replaced_, but the running place still advances by the
      // original length in the code, so the events after it are found as before.
      d.text = (code & kReplaced) != 0 ? Listed(replaced_, k)->second : Text{place, length};
      d.length_code = const_cast<uint8_t*>(length_code);
      c.list = id_;
      c.index = index;
      c.after = {ticks, place + length, at};
      return d;
    }
    place += length;
  }
}

void AsciicastEventList::SetData(size_t index, std::string_view data) {
  const Decoded d = Decode(index);
  Text text = d.text;
  if (data.size() <= text.length) {
    // In place: the old text is this event's alone.
    if (!data.empty()) std::memmove(const_cast<char*>(TextAt(text.place)), data.data(), data.size());
  } else {
    // next_place_ is not moved, so the next text added lands elsewhere than expected and gets an
    // entry in places_.
    text.place = StoreText(data);
  }
  // Shrinking gives up the rest of the old space: after "hello" becomes "hi", setting "hey" stores
  // a new text, as 3 is more than 2.
  text.length = data.size();
  if ((d.flags & kReplaced) != 0) {
    Listed(replaced_, index)->second = text;
    return;
  }
  // The flag is a bit of the code's first byte: the code keeps its size.
  *d.length_code |= static_cast<uint8_t>(kReplaced);
  // Replacing events in ascending order only appends; going back to an earlier one inserts, to
  // keep the list sorted for Listed.
  if (replaced_.empty() || replaced_.back().first < index) {
    replaced_.emplace_back(index, text);
  } else {
    replaced_.insert(Listed(replaced_, index), {index, text});
  }
}

void AsciicastEventList::clear() {
  // The new id drops each thread's cursor, whose pointer would lead into the freed code blocks.
  id_ = NewListId();
  group_blocks_.clear();
  groups_ = 0;
  code_blocks_.clear();
  code_used_ = kCodeBlockBytes;
  size_ = 0;
  last_ticks_ = 0;
  next_place_ = 0;
  text_blocks_.clear();
  slots_.clear();
  slot_used_ = 0;
  shared_slot_ = false;
  odd_times_.clear();
  other_types_.clear();
  places_.clear();
  replaced_.clear();
  types_.clear();
}

// The view's text points into the list's own storage: clear() frees it and SetData may overwrite
// it.
AsciicastEventView AsciicastEventList::operator[](size_t index) const {
  const Decoded d = Decode(index);
  const std::string_view type =
      (d.flags & kOtherType) != 0 ? std::string_view(types_[Listed(other_types_, index)->second])
                                  : std::string_view("o");
  return AsciicastEventView{
      d.time, type,
      std::string_view(d.text.length != 0 ? TextAt(d.text.place) : "", d.text.length)};
}

bool AsciicastEventList::operator==(const AsciicastEventList& other) const {
  // Sizes come first because std::equal is given no end for the other list.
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
  // Members are assigned in the body so that they are read under the other session's lock. Its
  // sink and sent count are not copied.
  std::lock_guard lock(other.sync_root_);
  header = other.header;
  events = other.events;
  exit_code = other.exit_code;
  duration_seconds = other.duration_seconds;
}

void RecordingSession::SendEventsTo(RecordingEventSink* sink) {
  std::lock_guard lock(sync_root_);
  sink_ = sink;
  // Called under the lock, so no AddEvent can reach the sink before the header does. Events
  // already stored are not sent on; a null sink turns storing back on.
  if (sink_ != nullptr) sink_->Begin(header);
}

void RecordingSession::AddEvent(double time, std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lock(sync_root_);
  AppendEvent(time, "o", data);
}

// The caller must hold sync_root_, as AddEvent does.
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
  // An event is either stored or sent, so the sum counts none twice.
  return events.size() + sent_;
}

}  // namespace scrivette
