#include "record/asciicast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cerrno>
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
#include "common/text.h"
#include "common/text_decoding.h"
#include "record/input_file.h"

namespace scrivette::record {
namespace {

using nlohmann::json;

// Splits on LF, CR LF and a lone CR, so files written on any platform read
// the same. JSON strings cannot hold a raw CR, so no event is cut. Whole
// LF-ended lines are taken at once and then cut at each CR: a cast of a long
// build holds hundreds of thousands of lines.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  bool Next(std::string& line) {
    if (next_ == std::string::npos) {
      if (!std::getline(in_, buffer_)) return false;
      next_ = 0;
    }
    const std::size_t cr = buffer_.find('\r', next_);
    if (cr == std::string::npos) {
      line.assign(buffer_, next_, std::string::npos);
      next_ = std::string::npos;
      return true;
    }
    line.assign(buffer_, next_, cr - next_);
    // A CR that ends the physical line was either half of a CR LF or the
    // file's last terminator: no empty line follows it.
    next_ = cr + 1 == buffer_.size() ? std::string::npos : cr + 1;
    return true;
  }

 private:
  std::istream& in_;
  std::string buffer_;
  std::size_t next_ = std::string::npos;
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
  if (!it->is_number()) {
    throw LineError(1, std::string(": \"") + name + "\" is not a number", kHeaderExpected);
  }
  if (it->is_number_float()) {
    double d = it->template get<double>();
    if (d != static_cast<double>(static_cast<int64_t>(d))) {
      throw LineError(1, std::string(": \"") + name + "\" is not a whole number", kHeaderExpected);
    }
  }
  // Compare through the widest type so that an out-of-range value fails
  // instead of wrapping.
  if (it->is_number_unsigned()) {
    uint64_t u = it->template get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw LineError(1, std::string(": \"") + name + "\" is out of range", kHeaderExpected);
    }
    return static_cast<T>(u);
  }
  double d = it->template get<double>();
  if (d < static_cast<double>(std::numeric_limits<T>::min()) ||
      d > static_cast<double>(std::numeric_limits<T>::max())) {
    throw LineError(1, std::string(": \"") + name + "\" is out of range", kHeaderExpected);
  }
  return it->is_number_integer() ? static_cast<T>(it->template get<int64_t>())
                                 : static_cast<T>(d);
}

AsciicastHeader ParseHeader(std::string_view line) {
  json doc = ParseLine(line, 1, kHeaderExpected);
  if (doc.is_null()) throw InvalidDataError("Invalid asciicast header JSON.");
  if (!doc.is_object()) throw LineError(1, " is not a JSON object", kHeaderExpected);
  AsciicastHeader header;
  header.version = ReadHeaderInteger<int32_t>(doc, "version", header.version);
  header.width = ReadHeaderInteger<int32_t>(doc, "width", header.width);
  header.height = ReadHeaderInteger<int32_t>(doc, "height", header.height);
  header.timestamp = ReadHeaderInteger<int64_t>(doc, "timestamp", header.timestamp);
  if (header.width < kMinCastDimension || header.width > kMaxCastDimension ||
      header.height < kMinCastDimension || header.height > kMaxCastDimension) {
    throw InvalidDataError("Invalid asciicast header: width and height must be between 1 and 10000.");
  }
  return header;
}

std::string EventString(const json& value, const char* what, const char* null_value,
                        size_t number) {
  if (value.is_null()) return null_value;
  if (!value.is_string()) {
    throw LineError(number, std::string(": the event's ") + what + " is not a text", kEventExpected);
  }
  return value.get<std::string>();
}

void ThrowIfStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw OperationCanceled();
}

}  // namespace

std::unique_ptr<RecordingSession> AsciicastReader::ReadFromFile(const std::string& path,
                                                                std::stop_token stop) {
  std::ifstream in = OpenInputFile(path, "asciicast file");
  try {
    return Read(in, stop);
  } catch (const JsonError& e) {
    throw JsonError(path + ": " + e.what());
  } catch (const InvalidDataError& e) {
    throw InvalidDataError(path + ": " + e.what());
  } catch (const IoError& e) {
    throw IoError(path + ": " + e.what());
  }
}

std::unique_ptr<RecordingSession> AsciicastReader::Read(std::istream& in, std::stop_token stop) {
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
  while (lines.Next(line)) {
    ++number;
    ThrowIfStopped(stop);
    if (text::IsBlank(line)) continue;
    json doc = ParseLine(line, number, kEventExpected);
    if (!doc.is_array() || doc.size() <= 2) continue;
    if (!doc[0].is_number()) {
      throw LineError(number, ": the event's time is not a number", kEventExpected);
    }
    AsciicastEvent event;
    event.time = doc[0].get<double>();
    event.type = EventString(doc[1], "type", "o", number);
    event.data = EventString(doc[2], "data", "", number);
    recording->events.push_back(std::move(event));
  }
  if (in.bad()) throw IoError("Reading the asciicast stream failed.");
  return recording;
}

void AsciicastWriter::WriteToFile(const std::string& path, const RecordingSession& recording,
                                  std::stop_token stop, unsigned mode) {
  std::filesystem::path full = std::filesystem::absolute(path);
  std::error_code ec;
  if (full.has_parent_path()) {
    std::filesystem::create_directories(full.parent_path(), ec);
    if (ec) {
      throw IoError("Could not create the directory '" + full.parent_path().string() +
                    "': " + ec.message());
    }
  }
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) {
    throw IoError("Could not create the asciicast file '" + path + "': " + std::strerror(errno) + ".");
  }
  // An existing file keeps no wider mode than asked for.
  ::fchmod(fd, static_cast<mode_t>(mode));
  bool written = false;
  {
    __gnu_cxx::stdio_filebuf<char> buffer(fd, std::ios::out | std::ios::binary, 64 * 1024);
    std::ostream out(&buffer);
    Write(out, recording, stop);
    written = static_cast<bool>(out.flush());
  }  // the buffer closes the descriptor
  if (!written) throw IoError("Writing the asciicast file '" + path + "' failed.");
}

void AsciicastWriter::Write(std::ostream& out, const RecordingSession& recording,
                            std::stop_token stop) {
  std::string buffer;
  buffer.reserve(4096);
  {
    const AsciicastHeader& header = recording.header;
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
  for (const AsciicastEvent& event : recording.events) {
    ThrowIfStopped(stop);
    buffer.clear();
    JsonWriter writer(buffer, JsonWriter::Escaping::kAsciiSafe);
    writer.BeginArray().Double(event.time).String(event.type).String(event.data).EndArray();
    buffer.push_back('\n');
    out.write(buffer.data(), static_cast<std::streamsize>(buffer.size()));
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
