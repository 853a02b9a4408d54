/*
 * Turns a finished recording into a one-line JSON result and writes it to a descriptor.
 * CreateCaptureJsonResult gathers the data: it replays the output events, reads the resulting
 * screen through ScreenText and CutToUtf16Units, and has ListFrames pick frame files.
 * WriteCaptureJson then serialises that result through CaptureJsonToString, which hands the nested
 * records to the smaller writers. Those share the caller's JsonWriter and each emit one complete
 * object, so the caller must have placed the writer where a value may stand.
 */
#include "host/capture_json.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "host/output.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette::host {

namespace fs = std::filesystem;

namespace {

// Unicode white space as a trailing-trim sees it.
bool IsUnicodeWhiteSpace(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and counts as text, so a row
      // ending in it keeps it.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes forward and moves the cut behind each code point that is not white space; an all-blank
// input gives an empty view. The result points into the caller's bytes and must be copied before
// they change.
std::string_view TrimEndUnicode(std::string_view s) {
  size_t keep = 0;
  size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    text::NextCodePoint(s, pos, cp);
    if (!IsUnicodeWhiteSpace(cp)) keep = pos;
  }
  return s.substr(0, keep);
}

std::u16string ToUtf16(std::string_view s) {
  std::u16string out;
  size_t pos = 0;
  char32_t cp;
  while (pos < s.size()) {
    text::NextCodePoint(s, pos, cp);
    if (cp >= 0x10000) {
      // A code point above U+FFFF needs a surrogate pair. U+1F600 leaves 0xF600, whose upper bits
      // 0x3D give 0xD83D and whose lower ten bits 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Relative paths are taken from the current directory, and dot segments are folded purely as text,
// so symbolic links are not resolved.
std::string AbsolutePath(const std::string& path) {
  return fs::absolute(path).lexically_normal().string();
}

}  // namespace

void WriteCaptureJsonScreen(JsonWriter& w, const CaptureJsonScreen& s) {
  w.BeginObject();
  w.Member("width", s.width);
  w.Member("height", s.height);
  w.Member("text", s.text);
  w.Member("truncated", s.truncated);
  if (s.cursor_row) w.Member("cursorRow", *s.cursor_row);
  if (s.cursor_column) w.Member("cursorColumn", *s.cursor_column);
  if (s.cursor_visible) w.Member("cursorVisible", *s.cursor_visible);
  if (s.is_alternate_screen) w.Member("isAlternateScreen", *s.is_alternate_screen);
  if (s.scrollback_rows) w.Member("scrollbackRows", *s.scrollback_rows);
  if (s.scope) w.Member("scope", *s.scope);
  if (s.structured) {
    w.Key("structured");
    WriteSnapshotJson(w, *s.structured);
  }
  w.EndObject();
}

void WriteCaptureJsonArtifact(JsonWriter& w, const CaptureJsonArtifact& a) {
  w.BeginObject();
  w.Member("path", a.path);
  w.Member("format", a.format);
  w.EndObject();
}

void WriteCaptureJsonFrame(JsonWriter& w, const CaptureJsonFrame& f) {
  w.BeginObject();
  w.Member("timeMs", f.time_ms);
  w.Member("path", f.path);
  w.EndObject();
}

std::string CaptureJsonToString(const CaptureJsonResult& r) {
  std::string out;
  JsonWriter w(out, JsonWriter::Escaping::kAsciiSafe);
  w.BeginObject();
  w.Member("schemaVersion", r.schema_version);
  w.Member("status", r.status);
  w.Member("exitCode", r.exit_code);
  w.Member("durationMs", r.duration_ms);
  w.Key("screen");
  WriteCaptureJsonScreen(w, r.screen);
  // The key is written even without an artifact, as null, whereas unset optional screen members
  // such as the cursor are left out entirely.
  w.Key("artifact");
  if (r.artifact) {
    WriteCaptureJsonArtifact(w, *r.artifact);
  } else {
    w.Null();
  }
  w.Key("frames");
  w.BeginArray();
  for (const auto& frame : r.frames) WriteCaptureJsonFrame(w, frame);
  w.EndArray();
  w.EndObject();
  return out;
}

std::string ScreenText(const ScreenBuffer& screen) {
  std::vector<std::string> rows;
  rows.reserve(screen.Height());
  // Stays -1 on a blank screen, so the joining loop never runs and the result is empty. Rows "a",
  // "", "b", "" give "a\n\nb": inner blank rows survive, trailing ones do not.
  int last_with_text = -1;
  std::string row_text;
  for (int r = 0; r < screen.Height(); ++r) {
    row_text.clear();
    for (int c = 0; c < screen.Width(); ++c) row_text += screen.GetCell(r, c).Text();
    // Stores a copy of the trimmed view, since row_text is cleared for the next row.
    rows.emplace_back(TrimEndUnicode(row_text));
    if (!rows.back().empty()) last_with_text = r;
  }
  std::string result;
  for (int r = 0; r <= last_with_text; ++r) {
    if (r > 0) result += '\n';
    result += rows[r];
  }
  return result;
}

CutText CutToUtf16Units(std::string text, size_t max_units) {
  // The limit counts UTF-16 units, but keep is a length in UTF-8 bytes, so it can be compared with
  // size() and passed to resize().
  size_t keep = text::Utf8PrefixBytesForUtf16(text, max_units);
  if (keep >= text.size()) return {std::move(text), false};
  text.resize(keep);
  return {std::move(text), true};
}

std::vector<size_t> SampleFrameIndices(size_t count) {
  std::vector<size_t> indices;
  if (count <= kMaxListedFrames) {
    for (size_t i = 0; i < count; ++i) indices.push_back(i);
    return indices;
  }
  // Twelve picks span eleven gaps, so the last pick lands exactly on count - 1. With 100 files the
  // gap is 9, giving 0, 9, 18 up to 99; with 13 files the gap is 12/11 and only index 6 is
  // skipped. The gap is always above 1 here, so no index repeats.
  const size_t steps = kMaxListedFrames - 1;
  for (size_t i = 0; i < kMaxListedFrames; ++i) {
    double exact = static_cast<double>(count - 1) * static_cast<double>(i) / steps;
    indices.push_back(static_cast<size_t>(numbers::RoundHalfAwayFromZero(exact)));
  }
  return indices;
}

CaptureJsonFrame CreateFrameReference(const std::string& frame_path, double fps) {
  std::string stem = fs::path(frame_path).stem().string();
  int number = 0;
  if (stem.size() >= 6 && stem.starts_with("frame-")) {
    if (!numbers::TryParseInt(std::string_view(stem).substr(6), number)) number = 0;
  }
  CaptureJsonFrame frame;
  // Frame 24 at 12 fps gives 2000 ms. The rate is a divisor and must not be zero.
  frame.time_ms = static_cast<double>(number) * 1000.0 / fps;
  frame.path = AbsolutePath(frame_path);
  return frame;
}

std::vector<CaptureJsonFrame> ListFrames(const std::string& directory, double fps) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    // With an error code, an entry whose type cannot be read is skipped instead of ending the
    // listing with an exception.
    std::error_code ec;
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.starts_with("frame-") && name.ends_with(".svg")) files.push_back(entry.path().string());
  }
  // Ordinal order of UTF-16 units, as the document has always been sorted.
  std::vector<std::pair<std::u16string, std::string>> keyed;
  keyed.reserve(files.size());
  // Moving f here is only a cast; the pair takes the string after ToUtf16 has read it, so the key
  // is built from the intact path.
  for (auto& f : files) keyed.emplace_back(ToUtf16(f), std::move(f));
  // Directory iteration has no defined order, so sampling depends on this sort. The comparison is
  // textual: "frame-10" comes before "frame-2" unless numbers are padded to equal width.
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CaptureJsonFrame> frames;
  for (size_t index : SampleFrameIndices(keyed.size()))
    frames.push_back(CreateFrameReference(keyed[index].second, fps));
  return frames;
}

CaptureJsonResult CreateCaptureJsonResult(const AppOptions& options,
                                          const RecordingSession& recording,
                                          const SvgRenderOptions& render_options, bool partial,
                                          const std::optional<std::string>& frames_directory,
                                          double frame_rate,
                                          const std::optional<std::string>& artifact_format) {
  // An explicit terminal theme wins over the theme name.
  Theme theme = render_options.terminal_theme
                    ? *render_options.terminal_theme
                    : Theme::Resolve(render_options.theme.value_or(""));
  TerminalEmulator emulator(recording.header.width, recording.header.height, theme);
  // Only output drives the screen, as in every render: typed input and
  // markers of a cast must not show up as screen text.
  for (const auto& event : recording.events)
    if (event.type == "o") emulator.Parser().Process(event.data);

  CaptureJsonResult result;
  result.status = partial ? "partial" : "completed";
  result.exit_code = recording.exit_code;
  // Seconds become milliseconds, 1.5 giving 1500; an unknown duration stays unset rather than
  // becoming zero.
  if (recording.duration_seconds) result.duration_ms = *recording.duration_seconds * 1000.0;
  const ScreenBuffer& screen = emulator.Buffer();
  result.screen.width = screen.Width();
  result.screen.height = screen.Height();
  CutText cut = CutToUtf16Units(ScreenText(screen));
  result.screen.text = std::move(cut.text);
  result.screen.truncated = cut.truncated;
  if (artifact_format && !text::IsBlank(*artifact_format)) {
    CaptureJsonArtifact artifact;
    artifact.path = AbsolutePath(options.output_path);
    artifact.format = *artifact_format;
    result.artifact = std::move(artifact);
  }
  if (frames_directory) result.frames = ListFrames(*frames_directory, frame_rate);
  return result;
}

void WriteCaptureJson(const CaptureJsonResult& result, std::stop_token stop, int fd) {
  // Cancellation is checked only here, before any byte goes out, so a later stop request does not
  // leave half a document.
  if (stop.stop_requested()) throw OperationCanceled();
  std::string line = CaptureJsonToString(result);
  line += '\n';
  WriteAllToFd(fd, line);
}

}  // namespace scrivette::host
