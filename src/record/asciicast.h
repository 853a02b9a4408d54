// asciicast v2 files: a header line holding one JSON object, then one JSON
// array [time, type, data] per event line. Event lines are plain ASCII: every
// control, non-ASCII and HTML-sensitive character is a \u escape.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "terminal/recording.h"

namespace scrivette::record {

// The only version read and written; any other is refused by name.
inline constexpr int kAsciicastVersion = 2;
// No header or event line may be longer: the reader refuses such a line
// before holding more of it, and the writer splits an event whose line
// would pass it. Sizes of the header are bounded by CheckScreenSize.
inline constexpr size_t kMaxCastLineBytes = size_t{64} << 20;

class AsciicastReader {
 public:
  // Throws IoError when the file cannot be opened, InvalidDataError for a
  // missing or null header, a version other than 2, a size the screen
  // cannot hold or an overlong line, JsonError for malformed lines,
  // OperationCanceled when `stop` is requested. With `sink` the events go
  // to it as they are read (RecordingSession::SendEventsTo).
  static std::unique_ptr<RecordingSession> ReadFromFile(const std::string& path,
                                                        std::stop_token stop = {},
                                                        RecordingEventSink* sink = nullptr);
  // Reads UTF-8 text (an optional byte-order mark is skipped); the stream is
  // left open.
  static std::unique_ptr<RecordingSession> Read(std::istream& in, std::stop_token stop = {},
                                                RecordingEventSink* sink = nullptr);
};

class AsciicastWriter {
 public:
  // Creates the parent directory when needed and replaces an existing file
  // only once the new one is complete. With `mode` the file gets exactly
  // those permission bits (a recording may show secrets the pictures mask:
  // the capture road writes it 0600). Throws InvalidDataError for a header
  // size the reader would refuse.
  static void WriteToFile(const std::string& path, const RecordingSession& recording,
                          std::stop_token stop = {},
                          std::optional<unsigned> mode = std::nullopt);
  // Header line and event lines, each ending in '\n', then a flush.
  static void Write(std::ostream& out, const RecordingSession& recording,
                    std::stop_token stop = {});
  // The whole file as standard padded Base64, for embedding.
  static std::string WriteBase64(const RecordingSession& recording, std::stop_token stop = {});
};

}  // namespace scrivette::record
