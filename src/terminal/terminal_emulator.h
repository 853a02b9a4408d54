// One screen, its input modes and the parser bound to both, over one theme;
// replays a recording up to an event (the final screen) or into frames for
// animation, emitting a frame only when the visible content changed and
// never closer together than one frame interval.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "terminal/ansi_parser.h"
#include "terminal/input_modes.h"
#include "terminal/recording.h"
#include "terminal/screen_buffer.h"
#include "theme/theme.h"

namespace scrivette {

// One picture of a run: a visible snapshot or clone sharing rows with the
// live buffer, its time on the output's time line, and the index of the
// last recording event it reflects (-1 for frames made outside a replay).
struct TerminalFrame {
  TerminalFrame(std::shared_ptr<ScreenBuffer> screen, double time,
                int last_event_index)
      : screen(std::move(screen)),
        time(time),
        last_event_index(last_event_index) {}

  std::shared_ptr<ScreenBuffer> screen;
  double time;
  int last_event_index;
};

class TerminalEmulator {
 public:
  using TimeMapper = std::function<double(double)>;

  TerminalEmulator(int width, int height, const Theme& theme);
  TerminalEmulator(const TerminalEmulator&) = delete;
  TerminalEmulator& operator=(const TerminalEmulator&) = delete;

  const Theme& GetTheme() const { return theme_; }
  ScreenBuffer& Buffer() { return buffer_; }
  TerminalInputModes& InputModes() { return input_modes_; }
  AnsiParser& Parser() { return parser_; }

  // Feeds events 0..min(last_event_index, count - 1) (output events only;
  // others are kept in the recording but do not touch the screen) and
  // returns Buffer(). Not reset first: a second call continues.
  ScreenBuffer& Replay(const RecordingSession& recording, int last_event_index);

  // The frames of a run in time order; empty without events. A null
  // time_mapper is the identity.
  std::vector<TerminalFrame> ReplayFrames(const RecordingSession& recording,
                                          double frames_per_second,
                                          const TimeMapper& time_mapper = {});

 private:
  Theme theme_;
  ScreenBuffer buffer_;
  TerminalInputModes input_modes_;
  AnsiParser parser_;
};

}  // namespace scrivette
