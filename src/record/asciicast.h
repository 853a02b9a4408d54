// asciicast v2 files: a header line holding one JSON object, then one JSON
// array [time, type, data] per event line. Event lines are plain ASCII: every
// control, non-ASCII and HTML-sensitive character is a \u escape.
#pragma once

#include <iosfwd>
#include <memory>
#include <stop_token>
#include <string>

#include "terminal/recording.h"

namespace scrivette::record {

// Terminal sizes outside this range make a header invalid data; they would
// otherwise ask the emulator for absurd screens.
inline constexpr int kMinCastDimension = 1;
inline constexpr int kMaxCastDimension = 10000;

class AsciicastReader {
 public:
  // Throws IoError when the file cannot be opened, InvalidDataError for a
  // missing or null header or a size out of range, JsonError for malformed
  // lines, OperationCanceled when `stop` is requested.
  static std::unique_ptr<RecordingSession> ReadFromFile(const std::string& path,
                                                        std::stop_token stop = {});
  // Reads UTF-8 text (an optional byte-order mark is skipped); the stream is
  // left open.
  static std::unique_ptr<RecordingSession> Read(std::istream& in, std::stop_token stop = {});
};

class AsciicastWriter {
 public:
  // Creates the parent directory when needed and replaces an existing file.
  // The file gets `mode` from its creation on (a recording may show
  // secrets the pictures mask: the capture road writes it 0600).
  static void WriteToFile(const std::string& path, const RecordingSession& recording,
                          std::stop_token stop = {}, unsigned mode = 0644);
  // Header line and event lines, each ending in '\n', then a flush.
  static void Write(std::ostream& out, const RecordingSession& recording,
                    std::stop_token stop = {});
  // The whole file as standard padded Base64, for embedding.
  static std::string WriteBase64(const RecordingSession& recording, std::stop_token stop = {});
};

}  // namespace scrivette::record
