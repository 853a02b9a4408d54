// The interactive capture: the user works in a program (or their shell) live
// in the terminal and presses F10 for a screenshot, F9 to start and stop a
// recording and F12 to pause it. Every capture is written to a new file
// named after the output path and the local time: SVG directly, any other
// format through the converters.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cli/app_options.h"
#include "common/progress.h"
#include "convert/svg_converter.h"
#include "host/logging.h"
#include "record/interactive_recorder.h"
#include "svg/render_options.h"

namespace scrivette::host {

// F10, F9 and F12 as a terminal sends them.
inline constexpr std::string_view kScreenshotKey = "\x1b[21~";
inline constexpr std::string_view kRecordKey = "\x1b[20~";
inline constexpr std::string_view kPauseKey = "\x1b[24~";

// Runs the session to its end; every queued save has been written when it
// returns. Always 0: failed saves are reported on the overlay and in the
// log. Failures of the session itself reach the caller.
int RunInteractive(const AppOptions& options, const MaskingLoggerFactory& logger_factory,
                   std::stop_token stop, const record::InteractiveRecorderOptions& seams = {});

// A path for a new save: "<name>_<yyyyMMdd_HHmmssfff><extension>" in the
// output path's directory, with "_1", "_2", ... added while a file of that
// name exists. `extension` (with its dot) replaces the output path's; an
// empty one becomes ".svg"; an empty name becomes "output".
std::string GetInteractiveOutputPath(
    const std::string& output_path, const std::optional<std::string>& extension,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The frames inside the render options' time window, re-timed from its
// start (the screen in effect at the start is kept as a frame at the
// start); the list unchanged without a window.
std::vector<TerminalFrame> FilterInteractiveFrames(const std::vector<TerminalFrame>& frames,
                                                   const SvgRenderOptions& render);
// The frames on a grid of 1/fps, each showing the screen in effect then;
// the last screen is added at the end when the grid missed it.
std::vector<TerminalFrame> SampleInteractiveFrames(const std::vector<TerminalFrame>& frames,
                                                   double fps);
// One still SVG per frame, made when the consumer asks; equal-looking
// frames are rendered once. `render` must outlive the source.
convert::SvgFrameSource RenderInteractiveFrameSvgs(std::vector<TerminalFrame> frames,
                                                   const record::InteractiveCapture& capture,
                                                   const SvgRenderOptions& render);

// Writes one capture to `target`. `render` is the session's, shared by every
// save; only its cursor switch is changed here.
void WriteInteractiveCapture(const record::InteractiveCapture& capture, const std::string& target,
                             SvgRenderOptions& render, const AppOptions& options,
                             const Logger& logger, IProgressReporter* progress);

}  // namespace scrivette::host
