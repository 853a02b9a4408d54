// A recording: the asciicast v2 header, the ordered timed events, and the
// recorded command's exit code and run time when known. Recorders append
// from their reader task while other tasks count, so AddEvent and
// GetEventCount go through SyncRoot(); direct reads of `events` take no lock
// and happen after recording has finished (or on a copy made under it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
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

// An event as callers build one.
struct AsciicastEvent {
  double time = 0;          // seconds since the start of the recording
  std::string type = "o";   // only "o" (output) drives the screen
  std::string data;

  bool operator==(const AsciicastEvent&) const = default;
};

// A stored event; its texts stay valid while the list holds the event.
struct AsciicastEventView {
  double time = 0;
  std::string_view type;
  std::string_view data;

  bool operator==(const AsciicastEventView&) const = default;
  bool operator==(const AsciicastEvent& other) const {
    return time == other.time && type == other.type && data == other.data;
  }
};

// The events of a recording. A long recording is millions of small events,
// so each costs a few bytes of codes and its bytes in shared text blocks
// rather than a record and a string of its own: events are kept in groups
// whose first event is found at once and whose others are decoded from it.
// Codes and texts grow by blocks, never by moving what is stored.
class AsciicastEventList {
 public:
  class Iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = AsciicastEventView;
    using difference_type = std::ptrdiff_t;
    using reference = AsciicastEventView;
    using pointer = void;

    Iterator() = default;
    Iterator(const AsciicastEventList* list, size_t index) : list_(list), index_(index) {}
    AsciicastEventView operator*() const { return (*list_)[index_]; }
    AsciicastEventView operator[](difference_type n) const {
      return (*list_)[index_ + static_cast<size_t>(n)];
    }
    Iterator& operator++() { ++index_; return *this; }
    Iterator operator++(int) { Iterator old = *this; ++index_; return old; }
    Iterator& operator--() { --index_; return *this; }
    Iterator operator--(int) { Iterator old = *this; --index_; return old; }
    Iterator& operator+=(difference_type n) { index_ += static_cast<size_t>(n); return *this; }
    Iterator& operator-=(difference_type n) { index_ -= static_cast<size_t>(n); return *this; }
    friend Iterator operator+(Iterator it, difference_type n) { return it += n; }
    friend Iterator operator+(difference_type n, Iterator it) { return it += n; }
    friend Iterator operator-(Iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const Iterator& a, const Iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }
    friend auto operator<=>(const Iterator& a, const Iterator& b) { return a.index_ <=> b.index_; }

   private:
    const AsciicastEventList* list_ = nullptr;
    size_t index_ = 0;
  };

  AsciicastEventList();
  AsciicastEventList(const AsciicastEventList& other);
  AsciicastEventList& operator=(const AsciicastEventList& other);
  AsciicastEventList(AsciicastEventList&& other) noexcept;
  AsciicastEventList& operator=(AsciicastEventList&& other) noexcept;

  // Replaces the events with copies of `events`.
  AsciicastEventList& operator=(const std::vector<AsciicastEvent>& events);

  void Add(double time, std::string_view type, std::string_view data);
  void push_back(const AsciicastEvent& event) { Add(event.time, event.type, event.data); }
  // Gives event `index` other text; the old text's room is not reused.
  void SetData(size_t index, std::string_view data);
  void clear();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  AsciicastEventView operator[](size_t index) const;
  AsciicastEventView front() const { return (*this)[0]; }
  AsciicastEventView back() const { return (*this)[size_ - 1]; }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size_); }

  bool operator==(const AsciicastEventList& other) const;
  bool operator==(const std::vector<AsciicastEvent>& other) const;

 private:
  // Each event is two codes of 7 bits a byte (low bits first): its time's
  // step in 100 ns ticks from the event before (zigzag, shifted past a flag
  // for a time that is no whole tick, listed in odd_times_), then its
  // length shifted past three flags: replaced (SetData; the text is in
  // replaced_), another type than "o" (other_types_), and a text that does
  // not start where the one before ended (places_). A group holds the ticks
  // and the place before its first event and where its codes start.
  static constexpr size_t kGroupShift = 4;
  static constexpr size_t kGroupSize = size_t{1} << kGroupShift;
  static constexpr uint64_t kReplaced = 1;
  static constexpr uint64_t kOtherType = 2;
  static constexpr uint64_t kPlaced = 4;
  static constexpr unsigned kLengthShift = 3;
  struct Group {
    int64_t ticks = 0;
    uint64_t place = 0;
    uint32_t block = 0;
    uint32_t offset = 0;
  };
  static constexpr size_t kGroupBlockShift = 12;
  static constexpr size_t kCodeBlockBytes = size_t{64} << 10;
  // Room for the codes of a whole group.
  static constexpr size_t kGroupCodeBytes = kGroupSize * 20;
  // Texts have places in one range of numbers cut in slots of this size;
  // each slot maps to its bytes, so a place is found without a search.
  static constexpr unsigned kSlotShift = 20;
  static constexpr size_t kSlotBytes = size_t{1} << kSlotShift;

  struct Text {
    uint64_t place = 0;
    size_t length = 0;
  };
  // Event `index` decoded; `length_code` points at its length code, whose
  // first byte holds the flags.
  struct Decoded {
    double time = 0;
    uint64_t flags = 0;
    Text text;
    uint8_t* length_code = nullptr;
  };
  Decoded Decode(size_t index) const;
  const Group& GroupAt(size_t group) const {
    return group_blocks_[group >> kGroupBlockShift][group & ((size_t{1} << kGroupBlockShift) - 1)];
  }
  // Copies `data` into the blocks and returns its place.
  uint64_t StoreText(std::string_view data);
  const char* TextAt(uint64_t place) const {
    return slots_[place >> kSlotShift] + (place & (kSlotBytes - 1));
  }
  void PutCode(uint64_t code);

  // Names these events for the decoding cursor (a list's id changes
  // whenever what it holds is thrown away).
  uint64_t id_;
  std::vector<std::unique_ptr<Group[]>> group_blocks_;
  size_t groups_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> code_blocks_;
  size_t code_used_ = kCodeBlockBytes;  // in the last block
  size_t size_ = 0;
  int64_t last_ticks_ = 0;   // of the last event with a whole-tick time
  uint64_t next_place_ = 0;  // where the last event's text ended
  std::vector<std::unique_ptr<char[]>> text_blocks_;
  std::vector<char*> slots_;  // the bytes of each slot of places
  size_t slot_used_ = 0;      // bytes used in the last slot (a shared block)
  bool shared_slot_ = false;  // whether the last slot can take more texts
  // The rare cases, by event index, ascending.
  std::vector<std::pair<size_t, double>> odd_times_;
  std::vector<std::pair<size_t, uint32_t>> other_types_;  // into types_
  std::vector<std::pair<size_t, uint64_t>> places_;
  std::vector<std::pair<size_t, Text>> replaced_;
  std::deque<std::string> types_;  // a deque: views of a type stay valid
};

// Takes a recording's events in place of its list, as they are added: a
// still needs only the screen they leave, so a long run need not be kept.
class RecordingEventSink {
 public:
  virtual ~RecordingEventSink() = default;
  // Before the recording's first event. It comes again when a recorder
  // gives up on its first way of running the command before any output and
  // starts a new recording.
  virtual void Begin(const AsciicastHeader& header) = 0;
  virtual void Add(double time, std::string_view type, std::string_view data) = 0;
};

class RecordingSession {
 public:
  // Header version 2, the given size, timestamp now (UTC Unix seconds).
  RecordingSession(int width, int height);
  explicit RecordingSession(AsciicastHeader header);
  // Copies header, events, exit code and duration under the source's lock
  // (not the sink, nor the events sent to it).
  RecordingSession(const RecordingSession& other);
  RecordingSession& operator=(const RecordingSession&) = delete;

  // Events added from here on go to `sink`, which must stay while events
  // are added; they are counted, not kept in `events`.
  void SendEventsTo(RecordingEventSink* sink);
  // Appends an "o" event; empty data adds nothing.
  void AddEvent(double time, std::string_view data);
  // Appends any event as it is, empty data included, without the lock: for
  // a reader filling a recording no one else sees yet.
  void AppendEvent(double time, std::string_view type, std::string_view data);
  // The events kept and those sent to the sink.
  size_t GetEventCount() const;
  std::mutex& SyncRoot() const { return sync_root_; }

  AsciicastHeader header;
  AsciicastEventList events;
  std::optional<int> exit_code;
  std::optional<double> duration_seconds;

 private:
  mutable std::mutex sync_root_;
  RecordingEventSink* sink_ = nullptr;
  size_t sent_ = 0;
};

}  // namespace scrivette
