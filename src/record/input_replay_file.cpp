#include "record/input_replay_file.h"

#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/durations.h"
#include "common/errors.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/text.h"

#ifndef SCRIVETTE_VERSION
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette::record {
namespace {

using nlohmann::json;

// Member lookup ignoring case, the way the file has always been read.
const json* FindMember(const json& object, std::string_view name) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (text::EqualsIgnoreCase(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Numbers may also be written as strings holding a number.
std::optional<double> ReadNumber(const json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  if (value->is_string()) {
    double d = 0;
    if (numbers::TryParseDouble(value->get_ref<const std::string&>(), d)) return d;
  }
  throw JsonError("The replay member '" + std::string(name) + "' is not a number.");
}

std::optional<std::string> ReadString(const json* value, std::string_view name) {
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    throw JsonError("The replay member '" + std::string(name) + "' is not a string.");
  }
  return value->get<std::string>();
}

InputEvent ReadEvent(const json& object) {
  if (!object.is_object()) throw JsonError("A replay event is not a JSON object.");
  InputEvent event;
  event.time = ReadNumber(FindMember(object, "time"), "time");
  event.tick = ReadNumber(FindMember(object, "tick"), "tick");
  if (auto key = ReadString(FindMember(object, "key"), "key")) event.key = *key;
  if (auto type = ReadString(FindMember(object, "type"), "type")) event.type = *type;
  if (const json* modifiers = FindMember(object, "modifiers");
      modifiers != nullptr && !modifiers->is_null()) {
    if (!modifiers->is_array()) throw JsonError("The replay member 'modifiers' is not an array.");
    for (const json& word : *modifiers) {
      if (!word.is_string()) throw JsonError("A replay modifier is not a string.");
      event.modifiers.push_back(word.get<std::string>());
    }
  }
  return event;
}

// ISO 8601 UTC time with 100-nanosecond precision, trailing zeros of the
// fraction dropped, "+00:00" offset.
std::string UtcNowText() {
  auto now = std::chrono::system_clock::now();
  auto since_epoch = now.time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  long long ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count() / 100;
  std::time_t t = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ticks > 0) {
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
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9e15) return seconds;
  return std::nearbyint(scaled) / 1e7;
}

InputReplayData InputReplayFile::ParseData(std::string_view json_text) {
  InputReplayData data;
  if (text::IsBlank(json_text)) return data;
  if (json_text.rfind("\xEF\xBB\xBF", 0) == 0) json_text.remove_prefix(3);
  json doc;
  try {
    doc = json::parse(json_text);
  } catch (const json::exception& e) {
    throw JsonError(std::string("Invalid replay file JSON: ") + e.what());
  }
  if (doc.is_null()) return data;
  if (!doc.is_object()) throw JsonError("The replay file is not a JSON object.");
  data.version = ReadString(FindMember(doc, "version"), "version");
  data.app_version = ReadString(FindMember(doc, "appVersion"), "appVersion");
  data.created_at = ReadString(FindMember(doc, "createdAt"), "createdAt");
  data.total_duration = ReadNumber(FindMember(doc, "totalDuration"), "totalDuration");
  if (const json* replay = FindMember(doc, "replay"); replay != nullptr && !replay->is_null()) {
    if (!replay->is_array()) throw JsonError("The replay member 'replay' is not an array.");
    for (const json& item : *replay) data.replay.push_back(ReadEvent(item));
  }
  ResolveAbsoluteTimes(data.replay);
  return data;
}

InputReplayData InputReplayFile::ReadData(const std::string& path, std::stop_token stop) {
  if (stop.stop_requested()) throw OperationCanceled();
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Could not open the replay file '" + path + "'.");
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw IoError("Reading the replay file '" + path + "' failed.");
  return ParseData(content.str());
}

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
  completed_ = true;
  if (!stream_) return;
  std::string text = Serialize(BuildSerializableData());
  stream_->write(text.data(), static_cast<std::streamsize>(text.size()));
  stream_->flush();
  bool ok = static_cast<bool>(*stream_);
  if (auto* file = dynamic_cast<std::ofstream*>(stream_.get())) {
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
