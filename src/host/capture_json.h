// The document `--json` prints after a capture: status, the command's exit
// code and run time, the final screen's text, the file written and a sample
// of at most twelve frame files. Written compact on one line with the
// ASCII-safe escaping, straight to the standard-output descriptor.
//
// The screen and artifact records are shared with the managed-session
// documents, which fill the optional screen members.
#pragma once

#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_options.h"
#include "common/json_writer.h"
#include "svg/render_options.h"
#include "terminal/recording.h"
#include "terminal/screen_buffer.h"
#include "terminal/screen_snapshot.h"

namespace scrivette::host {

struct CaptureJsonScreen {
  int width = 0;
  int height = 0;
  std::optional<std::string> text = std::string();
  bool truncated = false;
  // Written only when set.
  std::optional<int> cursor_row;
  std::optional<int> cursor_column;
  std::optional<bool> cursor_visible;
  std::optional<bool> is_alternate_screen;
  std::optional<int> scrollback_rows;
  std::optional<std::string> scope;
  std::optional<ScreenBufferSnapshot> structured;
};

struct CaptureJsonArtifact {
  std::optional<std::string> path = std::string();
  std::optional<std::string> format = std::string();
};

struct CaptureJsonFrame {
  double time_ms = 0;
  std::string path;
};

struct CaptureJsonResult {
  int schema_version = 1;
  std::string status = "completed";
  std::optional<int> exit_code;
  std::optional<double> duration_ms;
  CaptureJsonScreen screen;
  std::optional<CaptureJsonArtifact> artifact;
  std::vector<CaptureJsonFrame> frames;
};

// Longest screen text a document carries, in UTF-16 units.
inline constexpr size_t kMaxScreenTextUnits = 200000;
// Frame files a document lists at most.
inline constexpr size_t kMaxListedFrames = 12;

void WriteCaptureJsonScreen(JsonWriter& writer, const CaptureJsonScreen& screen);
void WriteCaptureJsonArtifact(JsonWriter& writer, const CaptureJsonArtifact& artifact);
void WriteCaptureJsonFrame(JsonWriter& writer, const CaptureJsonFrame& frame);
// The compact document without the trailing newline.
std::string CaptureJsonToString(const CaptureJsonResult& result);

// The visible rows, trailing white space removed, from the first row through
// the last row with text, joined by '\n'.
std::string ScreenText(const ScreenBuffer& screen);

struct CutText {
  std::string text;
  bool truncated = false;
};
// Keeps at most `max_units` UTF-16 units, never splitting a character.
CutText CutToUtf16Units(std::string text, size_t max_units = kMaxScreenTextUnits);

// Which of `count` sorted frame files a document lists: all of them up to
// twelve, else twelve spread evenly with the first and last included.
std::vector<size_t> SampleFrameIndices(size_t count);

// The frame number of "frame-<n>.svg" (0 when the name carries none), as a
// time at `fps`, with the file's absolute path.
CaptureJsonFrame CreateFrameReference(const std::string& frame_path, double fps);

// The frame files ("frame-*.svg") directly inside `directory`, sorted by
// ordinal comparison of their full paths, sampled. Throws when the
// directory cannot be listed.
std::vector<CaptureJsonFrame> ListFrames(const std::string& directory, double fps);

// Builds the document: the recording's output events replayed into a fresh
// emulator with the render options' theme give the screen text; the
// artifact is set when `artifact_format` is not blank.
CaptureJsonResult CreateCaptureJsonResult(const AppOptions& options,
                                          const RecordingSession& recording,
                                          const SvgRenderOptions& render_options, bool partial,
                                          const std::optional<std::string>& frames_directory,
                                          double frame_rate,
                                          const std::optional<std::string>& artifact_format);

// Writes the document and a newline to the standard-output descriptor in
// one write loop. Throws OperationCanceled when `stop` is already
// requested, IoError when the write fails.
void WriteCaptureJson(const CaptureJsonResult& result, std::stop_token stop = {},
                      int fd = 1);

}  // namespace scrivette::host
