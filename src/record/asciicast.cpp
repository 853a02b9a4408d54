#include "record/asciicast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <string_view>

#include "common/base64.h"
#include "common/errors.h"
#include "common/json_position.h"
#include "common/json_writer.h"
#include "common/screen_limits.h"
#include "common/text.h"
#include "common/text_decoding.h"
#include "platform/file_output.h"
#include "record/input_file.h"

namespace scrivette::record {
namespace {

using nlohmann::json;

// Splits on LF, CR LF and a lone CR, so files written on any platform read
// the same. JSON strings cannot hold a raw CR, so no event is cut. Reads in
// blocks and refuses a line longer than kMaxCastLineBytes, so an endless
// line (a device, a binary file) fails quickly instead of filling memory.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // False at the end. Throws InvalidDataError for an overlong line.
  bool Next(std::string& line) {
    for (;;) {
      if (skip_lf_ && pos_ < buffer_.size()) {
        if (buffer_[pos_] == '\n') ++pos_;
        skip_lf_ = false;
      }
      // Bytes already searched are not searched again while a line grows.
      const size_t end = buffer_.find_first_of("\r\n", std::max(pos_, scanned_));
      if (end == std::string::npos) scanned_ = buffer_.size();
      if (end != std::string::npos) {
        scanned_ = 0;
        CheckLength(end - pos_);
        line.assign(buffer_, pos_, end - pos_);
        skip_lf_ = buffer_[end] == '\r';
        pos_ = end + 1;
        ++number_;
        return true;
      }
      CheckLength(buffer_.size() - pos_);
      if (eof_) {
        if (pos_ >= buffer_.size()) return false;
        line.assign(buffer_, pos_, std::string::npos);
        pos_ = buffer_.size();
        ++number_;
        return true;
      }
      Fill();
    }
  }

  // 1-based number of the line last returned.
  size_t number() const { return number_; }

 private:
  static constexpr size_t kBlock = 1 << 16;

  void CheckLength(size_t length) const {
    if (length > kMaxCastLineBytes) {
      throw InvalidDataError("Invalid asciicast: line " + std::to_string(number_ + 1) +
                             " is longer than " + std::to_string(kMaxCastLineBytes) +
                             " bytes.");
    }
  }

  void Fill() {
    buffer_.erase(0, pos_);
    scanned_ -= std::min(scanned_, pos_);
    pos_ = 0;
    const size_t old = buffer_.size();
    buffer_.resize(old + kBlock);
    in_.read(buffer_.data() + old, static_cast<std::streamsize>(kBlock));
    buffer_.resize(old + static_cast<size_t>(in_.gcount()));
    if (in_.gcount() == 0 || !in_) eof_ = true;
  }

  std::istream& in_;
  std::string buffer_;
  size_t pos_ = 0;
  size_t scanned_ = 0;
  size_t number_ = 0;
  bool skip_lf_ = false;
  bool eof_ = false;
};

constexpr std::string_view kHeaderExpected =
    R"(the header, a JSON object such as {"version": 2, "width": 80, "height": 24})";
constexpr std::string_view kEventExpected = R"(an event, a JSON array such as [0.5, "o", "text"])";

JsonError LineError(size_t number, std::string_view problem, std::string_view expected) {
  return JsonError("Invalid asciicast: line " + std::to_string(number) + std::string(problem) +
                   "; expected " + std::string(expected) + ".");
}

json ParseLine(std::string_view line, size_t number, std::string_view expected) {
  // Malformed UTF-8 becomes U+FFFD as a text decoder would make it, rather
  // than failing the whole file.
  std::string sanitized;
  if (!text::IsValidUtf8(line)) {
    sanitized = text::SanitizeUtf8(line);
    line = sanitized;
  }
  try {
    return json::parse(line);
  } catch (const json::parse_error& e) {
    size_t offset = e.byte > 0 ? e.byte - 1 : 0;
    TextPosition at = PositionOfByte(line, offset);
    throw LineError(number,
                    ", column " + std::to_string(at.column) + " is not valid JSON (" +
                        DescribeUnexpected(line, offset) + ")",
                    expected);
  } catch (const json::exception&) {
    throw LineError(number, " is not valid JSON", expected);
  }
}

template <typename T>
T ReadHeaderInteger(const json& object, const char* name, T fallback) {
  auto it = object.find(name);
  if (it == object.end()) return fallback;
  auto fail = [name](const char* what) {
    return LineError(1, std::string(": \"") + name + "\" " + what, kHeaderExpected);
  };
  if (!it->is_number()) throw fail("is not a number");
  // Range first, in doubles, so that no out-of-range value is ever
  // converted (that conversion is undefined). max + 1 and min are powers of
  // two and exact in a double.
  constexpr double kAboveMax = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  constexpr double kMin = static_cast<double>(std::numeric_limits<T>::min());
  if (it->is_number_unsigned()) {
    const uint64_t u = it->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) throw fail("is out of range");
    return static_cast<T>(u);
  }
  if (it->is_number_integer()) {
    const int64_t i = it->template get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
      throw fail("is out of range");
    }
    return static_cast<T>(i);
  }
  const double d = it->template get<double>();
  if (!std::isfinite(d) || d < kMin || d >= kAboveMax) throw fail("is out of range");
  if (d != std::trunc(d)) throw fail("is not a whole number");
  return static_cast<T>(d);
}

AsciicastHeader ParseHeader(std::string_view line) {
  json doc = ParseLine(line, 1, kHeaderExpected);
  if (doc.is_null()) throw InvalidDataError("Invalid asciicast header JSON.");
  if (!doc.is_object()) throw LineError(1, " is not a JSON object", kHeaderExpected);
  AsciicastHeader header;
  header.version = ReadHeaderInteger<int32_t>(doc, "version", header.version);
  if (header.version != kAsciicastVersion) {
    throw InvalidDataError("Unsupported asciicast version " + std::to_string(header.version) +
                           ": only version " + std::to_string(kAsciicastVersion) +
                           " is supported.");
  }
  header.width = ReadHeaderInteger<int32_t>(doc, "width", header.width);
  header.height = ReadHeaderInteger<int32_t>(doc, "height", header.height);
  header.timestamp = ReadHeaderInteger<int64_t>(doc, "timestamp", header.timestamp);
  if (auto message = CheckScreenSize(header.width, header.height)) {
    throw InvalidDataError("Invalid asciicast header. " + *message);
  }
  return header;
}

std::string_view EventString(const json& value, const char* what, const char* null_value,
                             size_t number) {
  if (value.is_null()) return null_value;
  if (!value.is_string()) {
    throw LineError(number, std::string(": the event's ") + what + " is not a text", kEventExpected);
  }
  return value.get_ref<const std::string&>();
}

// Escaping writes at most six bytes per input byte ("\\u001B"); with room
// for the time and the type a piece of this size always fits in one line.
constexpr size_t kMaxEventPieceBytes = (kMaxCastLineBytes - 4096) / 6;

// The longest prefix of `data` of at most `limit` bytes that does not end
// inside a UTF-8 sequence (at least one byte, so that bad input still
// moves on).
size_t Utf8PieceLength(std::string_view data, size_t limit) {
  if (data.size() <= limit) return data.size();
  size_t end = limit;
  for (int back = 0; back < 3 && end > 1 &&
                     (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80;
       ++back) {
    --end;
  }
  return end;
}

void ThrowIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw OperationCanceled();
}

}  // namespace

std::unique_ptr<RecordingSession> AsciicastReader::ReadFromFile(const std::string& path,
                                                                std::stop_token stop,
                                                                RecordingEventSink* sink) {
  std::ifstream in = OpenInputFile(path, "asciicast file");
  try {
    return Read(in, stop, sink);
  } catch (const JsonError& e) {
    throw JsonError(path + ": " + e.what());
  } catch (const InvalidDataError& e) {
    throw InvalidDataError(path + ": " + e.what());
  } catch (const IoError& e) {
    throw IoError(path + ": " + e.what());
  }
}

std::unique_ptr<RecordingSession> AsciicastReader::Read(std::istream& in, std::stop_token stop,
                                                        RecordingEventSink* sink) {
  // A byte-order mark chooses the encoding; the lines are UTF-8 from here.
  text::Utf8DecodingStreambuf decoded(in);
  std::istream text_in(&decoded);
  LineReader lines(text_in);
  std::string line;
  size_t number = 1;
  bool have_line = lines.Next(line);
  if (!have_line || text::IsBlank(line)) {
    throw InvalidDataError("Invalid asciicast: missing header line.");
  }
  auto recording = std::make_unique<RecordingSession>(ParseHeader(line));
  if (sink != nullptr) recording->SendEventsTo(sink);
  while (lines.Next(line)) {
    ++number;
    ThrowIfStopped(stop);
    if (text::IsBlank(line)) continue;
    json doc = ParseLine(line, number, kEventExpected);
    if (!doc.is_array() || doc.size() <= 2) continue;
    if (!doc[0].is_number()) {
      throw LineError(number, ": the event's time is not a number", kEventExpected);
    }
    const double time = doc[0].get<double>();
    const std::string_view type = EventString(doc[1], "type", "o", number);
    recording->AppendEvent(time, type, EventString(doc[2], "data", "", number));
  }
  if (in.bad()) throw IoError("Reading the asciicast stream failed.");
  return recording;
}

void AsciicastWriter::WriteToFile(const std::string& path, const RecordingSession& recording,
                                  std::stop_token stop, std::optional<unsigned> mode) {
  std::filesystem::path full = std::filesystem::absolute(path);
  std::error_code ec;
  if (full.has_parent_path()) {
    std::filesystem::create_directories(full.parent_path(), ec);
    if (ec) {
      throw IoError("Could not create the directory '" + full.parent_path().string() +
                    "': " + ec.message());
    }
  }
  // Written whole under a temporary name, so a failure or a cancellation
  // leaves an older file as it was and a link at the path is not followed.
  platform::AtomicFileStream out(
      path, mode ? std::optional<mode_t>(static_cast<mode_t>(*mode)) : std::nullopt);
  Write(out, recording, stop);
  out.Commit();
}

void AsciicastWriter::Write(std::ostream& out, const RecordingSession& recording,
                            std::stop_token stop) {
  const AsciicastHeader& header = recording.header;
  if (auto message = CheckScreenSize(header.width, header.height)) {
    throw InvalidDataError("Cannot write the asciicast. " + *message);
  }
  std::string buffer;
  buffer.reserve(4096);
  {
    JsonWriter writer(buffer, JsonWriter::Escaping::kAsciiSafe);
    writer.BeginObject()
        .Member("version", header.version)
        .Member("width", header.width)
        .Member("height", header.height)
        .Member("timestamp", static_cast<int64_t>(header.timestamp))
        .EndObject();
  }
  buffer.push_back('\n');
  out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  for (const AsciicastEventView event : recording.events) {
    ThrowIfStopped(stop);
    // Data too long for one line the reader accepts goes out as several
    // events at the same time; replayed in order they are the same output.
    std::string_view data = event.data;
    do {
      const size_t piece = Utf8PieceLength(data, kMaxEventPieceBytes);
      buffer.clear();
      JsonWriter writer(buffer, JsonWriter::Escaping::kAsciiSafe);
      writer.BeginArray()
          .Double(event.time)
          .String(event.type)
          .String(data.substr(0, piece))
          .EndArray();
      buffer.push_back('\n');
      out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      data.remove_prefix(piece);
    } while (!data.empty());
  }
  out.flush();
  if (!out) throw IoError("Writing the asciicast stream failed.");
}

std::string AsciicastWriter::WriteBase64(const RecordingSession& recording, std::stop_token stop) {
  std::ostringstream out(std::ios::binary);
  Write(out, recording, stop);
  return base64::Encode(out.str());
}

}  // namespace scrivette::record
