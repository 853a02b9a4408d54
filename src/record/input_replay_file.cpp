/*
 * Turns replay JSON into timed key events, writes such events back as JSON, and plays them to a
 * reader at their due times. Reading decodes the text, parses it while noting on which line
 * members and events stand, converts the members with those lines for error messages, and last
 * resolves ticks into absolute times. Writing goes the other way: collected events with absolute
 * times become a first time followed by rounded ticks, and the serialized text is written when the
 * writer is completed or destroyed. Playback expects resolved times, because an event without one
 * counts as due at zero seconds.
 */
#include "record/input_replay_file.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/durations.h"
#include "common/errors.h"
#include "common/json_position.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/text.h"
#include "common/text_decoding.h"
#include "platform/file_output.h"
#include "record/input_file.h"

#ifndef SCRIVETTE_VERSION
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette::record {
namespace {

using nlohmann::json;

constexpr std::string_view kFileExpected = R"(a JSON object with a "replay" list of key events)";

// Where the members of the file stand: the line of each member of the root
// object and of each event, and of each event itself, so that a value of the
// wrong kind is reported at its line.
struct MemberLines {
  std::map<std::string, size_t> root;  // lower-case name -> line
  std::vector<size_t> events;          // event index -> line
  std::vector<std::map<std::string, size_t>> event_members;

  size_t Root(std::string_view name) const {
    auto it = root.find(text::AsciiLower(name));
    return it == root.end() ? 1 : it->second;
  }
  size_t Event(size_t index) const { return index < events.size() ? events[index] : 1; }
  size_t EventMember(size_t index, std::string_view name) const {
    if (index < event_members.size()) {
      auto it = event_members[index].find(text::AsciiLower(name));
      if (it != event_members[index].end()) return it->second;
    }
    return Event(index);
  }
};

JsonError ReplayError(size_t line, std::string_view problem, std::string_view expected) {
  return JsonError("Invalid replay file: line " + std::to_string(line) + std::string(problem) +
                   "; expected " + std::string(expected) + ".");
}

// A character iterator that keeps how far the JSON reader has read, which
// the reader's callback turns into line numbers.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The parser takes its iterators by value and copies them, so the count lives outside, behind a
  // pointer that all copies share.
  CountingIterator(const char* at, const char* base, size_t* read) : at_(at), base_(base), read_(read) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *read_ = static_cast<size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* base_;
  size_t* read_;
};

// Parses the text and fills the line tables in the same pass. The callback is told of keys, values
// and container borders but not of positions, so it keeps its own stack of open containers and
// derives the line from the number of characters the iterator has consumed. Syntax errors leave as
// a JsonError with line and column.
json ParseWithLines(std::string_view text, MemberLines& lines) {
  size_t read = 0;
  size_t counted = 0;
  size_t line = 1;
  // The line of the last character read (a number is only known to end
  // once the character after it has been read).
  auto current_line = [&] {
    // Leaves out the last character read. For a first line holding 12 and a line break, the reader
    // has taken 3 characters when it reports the number, so 2 are scanned and the line stays 1.
    size_t upto = read > 0 ? read - 1 : 0;
    for (; counted < upto && counted < text.size(); ++counted) {
      if (text[counted] == '\n') ++line;
    }
    return line;
  };
  struct Frame {
    bool array = false;
    std::string key;
    size_t next_index = 0;
  };
  std::vector<Frame> stack;
  // Whether the innermost container is the "replay" list of the root.
  auto in_replay_list = [&] {
    // Depth 2 means the root and one container inside it; the root's latest key tells which member
    // that container belongs to.
    return stack.size() == 2 && stack[1].array && !stack[0].array && stack[0].key == "replay";
  };
  auto element_started = [&] {
    if (!in_replay_list()) return;
    size_t index = stack.back().next_index;
    if (lines.events.size() <= index) lines.events.resize(index + 1, 1);
    lines.events[index] = current_line();
  };
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        // Must come before the push, as it tests the innermost container, and before the
        // increment, as it stores the line under the current index.
        element_started();
        if (!stack.empty() && stack.back().array) ++stack.back().next_index;
        stack.push_back({event == json::parse_event_t::array_start, "", 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key:
        if (!stack.empty() && parsed.is_string()) {
          stack.back().key = text::AsciiLower(parsed.get_ref<const std::string&>());
          if (stack.size() == 1) {
            lines.root[stack.back().key] = current_line();
          } else if (stack.size() == 3 && stack[1].array && stack[0].key == "replay") {
            // The index was already advanced when the event's object opened, so inside the second
            // event it is 2 and the slot is 1.
            size_t index = stack[1].next_index - 1;
            if (lines.event_members.size() <= index) lines.event_members.resize(index + 1);
            lines.event_members[index][stack.back().key] = current_line();
          }
        }
        break;
      case json::parse_event_t::value:
        if (!stack.empty() && stack.back().array) {
          element_started();
          ++stack.back().next_index;
        }
        break;
    }
    return true;
  };
  const char* base = text.data();
  try {
    return json::parse(CountingIterator(base, base, &read),
                       CountingIterator(base + text.size(), base, &read), callback);
  } catch (const json::parse_error& e) {
    // The library counts bytes from 1: an error at byte 5 is offset 4. A count of 0 is kept from
    // wrapping round.
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    TextPosition at = PositionOfByte(text, offset);
    throw ReplayError(at.line,
                      ", column " + std::to_string(at.column) + " is not valid JSON (" +
                          DescribeUnexpected(text, offset) + ")",
                      kFileExpected);
  } catch (const json::exception&) {
    // A number such as 1e999 gets here: the library reports it as out of range, not as a parse
    // error, and that exception gives no byte to find a line from.
    throw ReplayError(1, " is not valid JSON", kFileExpected);
  }
}

// Member lookup ignoring case, the way the file has always been read.
const json* FindMember(const json& object, std::string_view name) {
  // Keys are visited in byte order, so if an object holds both "Time" and "time", the capitalised
  // one is taken.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::EqualsIgnoreCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

// What a member is called in a message: "\"time\" of event 3" or "\"version\"".
std::string MemberName(std::string_view name, std::optional<size_t> event) {
  std::string named = "\"" + std::string(name) + "\"";
  if (event) named += " of event " + std::to_string(*event + 1);
  return named;
}

// Numbers may also be written as strings holding a number.
std::optional<double> ReadNumber(const json* value, std::string_view name, size_t line,
                                 std::optional<size_t> event = std::nullopt) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    double d = 0;
    if (numbers::TryParseDouble(value->get_ref<const std::string&>(), d)) return d;
  }
  throw ReplayError(line, ": " + MemberName(name, event) + " is not a number", "seconds as a number");
}

std::optional<std::string> ReadString(const json* value, std::string_view name, size_t line,
                                      std::optional<size_t> event = std::nullopt) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw ReplayError(line, ": " + MemberName(name, event) + " is not a text", "a text in quotes");
  }
  return value->get<std::string>();
}

InputEvent ReadEvent(const json& object, size_t index, const MemberLines& lines) {
  if (!object.is_object()) {
    throw ReplayError(lines.Event(index),
                      ": event " + std::to_string(index + 1) + " is not a JSON object",
                      R"(a key event such as {"time": 0.5, "key": "Enter"})");
  }
  auto at = [&](std::string_view name) { return lines.EventMember(index, name); };
  InputEvent event;
  event.time = ReadNumber(FindMember(object, "time"), "time", at("time"), index);
  event.tick = ReadNumber(FindMember(object, "tick"), "tick", at("tick"), index);
  // An absent or null member leaves the field's default, so the key stays empty and the type stays
  // "keydown".
  if (auto key = ReadString(FindMember(object, "key"), "key", at("key"), index)) event.key = *key;
  if (auto type = ReadString(FindMember(object, "type"), "type", at("type"), index)) event.type = *type;
  if (const json* modifiers = FindMember(object, "modifiers");
      modifiers != nullptr && !modifiers->is_null()) {
    bool texts = modifiers->is_array();
    // A value that is not an array is replaced by an empty one here, so the loop is skipped and
    // the flag stays false. An empty list passes as no modifiers.
    for (const json& word : texts ? *modifiers : json::array()) texts = texts && word.is_string();
    if (!texts) {
      throw ReplayError(at("modifiers"), ": " + MemberName("modifiers", index) + " is not a list of texts",
                        R"(a list such as ["ctrl", "shift"])");
    }
    for (const json& word : *modifiers) event.modifiers.push_back(word.get<std::string>());
  }
  return event;
}

// ISO 8601 UTC time with 100-nanosecond precision, trailing zeros of the
// fraction dropped, "+00:00" offset.
std::string UtcNowText() {
  auto now = std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // What is left after the whole seconds, in units of 100 nanoseconds: 0 to 9999999 for times
  // after 1970.
  long long ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count() / 100;
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ticks > 0) {
    // Padding to seven digits keeps the place value: 5000 units give 0005000, which is trimmed to
    // .0005. Zero is excluded above, so a digit always remains.
    std::string fraction = fmt::format("{:07}", ticks);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "+00:00";
}

}  // namespace

double RoundTick(double seconds) {
  // nearbyint rounds ties to even in the default rounding mode.
  double scaled = seconds * 1e7;
  // From about 9e15 on, doubles are near the point where they can no longer hold every whole
  // number, so rounding would gain nothing; NaN and infinities also come back unchanged. A
  // difference such as 0.3 - 0.1, held as 0.19999999999999998, scales to just under 2000000 and
  // returns 0.2.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9e15) return seconds;
  return numbers::RoundHalfToEven(scaled) / 1e7;
}

InputReplayData InputReplayFile::ParseData(std::string_view json_text) {
  InputReplayData data;
  // A byte-order mark chooses the encoding.
  std::string decoded = text::DecodeText(json_text);
  std::string_view text = decoded;
  if (text::IsBlank(text)) return data;
  MemberLines lines;
  json doc = ParseWithLines(text, lines);
  if (doc.is_null()) return data;
  if (!doc.is_object()) throw ReplayError(1, ": the file is not a JSON object", kFileExpected);
  data.version = ReadString(FindMember(doc, "version"), "version", lines.Root("version"));
  data.app_version = ReadString(FindMember(doc, "appVersion"), "appVersion", lines.Root("appVersion"));
  data.created_at = ReadString(FindMember(doc, "createdAt"), "createdAt", lines.Root("createdAt"));
  data.total_duration =
      ReadNumber(FindMember(doc, "totalDuration"), "totalDuration", lines.Root("totalDuration"));
  if (const json* replay = FindMember(doc, "replay"); replay != nullptr && !replay->is_null()) {
    if (!replay->is_array()) {
      throw ReplayError(lines.Root("replay"), ": \"replay\" is not a list", "a list of key events");
    }
    size_t index = 0;
    for (const json& item : *replay) data.replay.push_back(ReadEvent(item, index++, lines));
  }
  ResolveAbsoluteTimes(data.replay);
  return data;
}

InputReplayData InputReplayFile::ReadData(const std::string& path, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  std::ifstream in = OpenInputFile(path, "replay file");
  std::string content;
  char block[1 << 16];
  // The last block is usually short: read then fails but gcount is above zero, so its bytes are
  // still appended. The pass after that reads nothing and ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    content.append(block, static_cast<size_t>(in.gcount()));
    // Tested after each block, so the content exceeds the limit by at most one block of 65536
    // bytes.
    if (content.size() > kMaxFileBytes) {
      throw InvalidDataError("The replay file '" + path + "' is longer than " +
                             std::to_string(kMaxFileBytes) + " bytes.");
    }
  }
  if (in.bad()) throw IoError("Reading the replay file '" + path + "' failed.");
  try {
    return ParseData(content);
  } catch (const JsonError& e) {
    throw JsonError(path + ": " + e.what());
  }
}

// Walks the events with a running clock. A time sets the clock and beats a tick in the same event;
// a tick alone advances it; with neither, the event shares the previous time. For example time 1,
// tick 0.5, time 4, tick 0.25 become 1, 1.5, 4 and 4.25.
void InputReplayFile::ResolveAbsoluteTimes(std::vector<InputEvent>& events) {
  double current = 0;
  for (InputEvent& event : events) {
    if (event.time) {
      current = *event.time;
    } else {
      if (event.tick) current += *event.tick;
      event.time = current;
    }
    event.tick.reset();
  }
}

std::string InputReplayFile::Serialize(const InputReplayData& data) {
  std::string out;
  JsonWriter writer(out, JsonWriter::Escaping::kRelaxed, /*indented=*/true);
  writer.BeginObject();
  if (data.version) writer.Member("version", *data.version);
  if (data.app_version) writer.Member("appVersion", *data.app_version);
  if (data.created_at) writer.Member("createdAt", *data.created_at);
  if (data.total_duration) writer.Member("totalDuration", *data.total_duration);
  writer.Key("replay").BeginArray();
  for (const InputEvent& event : data.replay) {
    writer.BeginObject();
    if (event.time) writer.Member("time", *event.time);
    if (event.tick) writer.Member("tick", *event.tick);
    writer.Member("key", event.key);
    writer.Key("modifiers").BeginArray();
    for (const std::string& word : event.modifiers) writer.String(word);
    writer.EndArray();
    writer.Member("type", event.type);
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  return out;
}

InputReplayFile::InputReplayWriter::InputReplayWriter(std::unique_ptr<std::ostream> stream)
    : stream_(std::move(stream)), created_at_(UtcNowText()) {}

InputReplayFile::InputReplayWriter::~InputReplayWriter() {
  try {
    Complete();
  } catch (...) {
    // Destruction on an error path must not throw; callers that care call
    // Complete themselves.
  }
}

InputReplayData InputReplayFile::InputReplayWriter::BuildSerializableData() const {
  InputReplayData data;
  data.version = "1";
  data.app_version = SCRIVETTE_VERSION;
  data.created_at = created_at_;
  data.total_duration = total_duration;
  data.replay = ToFileForm(events_);
  return data;
}

// Times 2.0, 2.3 and a missing one become time 2.0, tick 0.3 and tick 0, because an event without
// a time takes that of the event before it. Reading the result adds the ticks up again in
// ResolveAbsoluteTimes.
std::vector<InputEvent> InputReplayFile::ToFileForm(const std::vector<InputEvent>& events) {
  std::vector<InputEvent> file_form;
  file_form.reserve(events.size());
  double previous = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const InputEvent& source = events[i];
    double absolute = source.time.value_or(previous);
    InputEvent copy;
    copy.key = source.key;
    copy.modifiers = source.modifiers;
    copy.type = source.type;
    if (i == 0) {
      copy.time = absolute;
    } else {
      copy.tick = RoundTick(absolute - previous);
    }
    previous = absolute;
    file_form.push_back(std::move(copy));
  }
  return file_form;
}

void InputReplayFile::InputReplayWriter::Complete() {
  if (completed_) return;
  // Set before anything can throw, so that the destructor does not write a second time after a
  // failed attempt.
  completed_ = true;
  if (!stream_) return;
  std::string text = Serialize(BuildSerializableData());
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
  stream_->flush();
  bool ok = static_cast<bool>(*stream_);
  if (auto* atomic = dynamic_cast<platform::AtomicFileStream*>(stream_.get()); atomic && ok) {
    atomic->Commit();
  } else if (auto* file = dynamic_cast<std::ofstream*>(stream_.get())) {
    // Closing can still fail while handing over the last bytes, so the state is looked at again
    // afterwards.
    file->close();
    ok = ok && static_cast<bool>(*file);
  }
  stream_.reset();
  if (!ok) throw IoError("Writing the replay file failed.");
}

InputReplayFile::ReplayStream::ReplayStream(const std::vector<InputEvent>& events,
                                            std::shared_ptr<spdlog::logger> logger)
    : start_(std::chrono::steady_clock::now()), logger_(std::move(logger)) {
  for (const InputEvent& event : events) {
    entries_.push_back({EventToBytes(event), event, event.time.value_or(0)});
  }
}

// Two cursors mark the place: index_ picks the event and offset_ the next byte in it. started_
// records that the event's wait is over, so an event of 10 bytes read through a buffer of 4 comes
// out as 4, 4 and 2 with a single wait.
InputReadResult InputReplayFile::ReplayStream::Read(std::span<char> buffer, std::stop_token stop) {
  using Status = InputReadResult::Status;
  while (index_ < entries_.size()) {
    if (stop.stop_requested()) return {Status::kCanceled, 0};
    Entry& entry = entries_[index_];
    if (!started_) {
      auto due = start_ + SaturatingSeconds(entry.time);
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock<std::mutex> lock(mutex);
      // Nothing notifies this local condition variable and the predicate is always false, so the
      // wait ends at the due time or on a stop request. A due time already past returns at once.
      wake.wait_until(lock, stop, due, [] { return false; });
      if (stop.stop_requested()) return {Status::kCanceled, 0};
      started_ = true;
      if (logger_) {
        std::string mods;
        for (const std::string& word : entry.event.modifiers) {
          if (!mods.empty()) mods += "+";
          mods += word;
        }
        logger_->debug("Replay input: t={:.3f}s Key={} Modifiers={}", entry.time, entry.event.key,
                       mods);
      }
    }
    size_t left = entry.bytes.size() - offset_;
    // An event that encodes to no bytes is waited for and then skipped, as a result of zero data
    // bytes would tell the reader nothing.
    if (left == 0) {
      ++index_;
      offset_ = 0;
      started_ = false;
      continue;
    }
    size_t count = std::min(left, buffer.size());
    std::copy_n(entry.bytes.data() + offset_, count, buffer.data());
    offset_ += count;
    if (offset_ == entry.bytes.size()) {
      ++index_;
      offset_ = 0;
      started_ = false;
    }
    return {Status::kData, count};
  }
  return {Status::kEnd, 0};
}

}  // namespace scrivette::record
