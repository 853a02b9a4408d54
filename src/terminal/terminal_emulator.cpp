/*
 * Feeds recorded output through the parser into the one screen buffer and copies that screen into
 * frames. ReplayFrames compares content signatures and mapped times to decide whether a state
 * becomes a frame, waits as pending or merely extends the last frame. Both replays continue from
 * what the buffer already shows, so a fresh run needs a fresh emulator.
 */
#include "terminal/terminal_emulator.h"

#include <optional>

namespace scrivette {

// The parser is handed buffer_, theme_ and input_modes_ themselves, so parser_ must stay declared
// after them.
TerminalEmulator::TerminalEmulator(int width, int height, const Theme& theme)
    : theme_(theme),
      buffer_(width, height, theme_),
      parser_(buffer_, theme_, &input_modes_) {}

ScreenBuffer& TerminalEmulator::Replay(const RecordingSession& recording,
                                       int last_event_index) {
  const int count = static_cast<int>(recording.events.size());
  // With 5 events an index of 9 stops at 4; a negative index or an empty recording feeds nothing.
  const int last = std::min(last_event_index, count - 1);
  for (int i = 0; i <= last; ++i) {
    const AsciicastEventView e = recording.events[i];
    if (e.type == "o") parser_.Process(e.data);
  }
  return buffer_;
}

std::vector<TerminalFrame> TerminalEmulator::ReplayFrames(
    const RecordingSession& recording, double frames_per_second,
    const TimeMapper& time_mapper) {
  std::vector<TerminalFrame> frames;
  const auto& events = recording.events;
  const int count = static_cast<int>(events.size());
  if (count == 0) return frames;
  // 10 frames per second give 0.1; zero or less gives 0, which keeps within() false so that
  // nothing is held back.
  const double min_interval = frames_per_second > 0 ? 1.0 / frames_per_second : 0;
  auto map_time = [&](double t) { return time_mapper ? time_mapper(t) : t; };

  double last_time = 0;
  uint64_t last_signature = 0;
  struct Pending {
    std::shared_ptr<ScreenBuffer> screen;
    double time;
    int index;
    uint64_t signature;
  };
  std::optional<Pending> pending;

  // Rows that the screen no longer shows are kept compactly by the frames
  // that still show them: a long run costs what its frames changed.
  FrameRowStore store;
  auto emit = [&](std::shared_ptr<ScreenBuffer> screen, double t, int index,
                  uint64_t signature) {
    frames.emplace_back(std::move(screen), t, index);
    last_time = t;
    last_signature = signature;
    store.Add(*frames.back().screen, buffer_);
  };
  auto snapshot = [&]() {
    return std::shared_ptr<ScreenBuffer>(buffer_.CreateVisibleSnapshot());
  };
  auto within = [&](double t) {
    return min_interval > 0 && t - last_time < min_interval;
  };
  auto make_pending = [&](double t, int i, uint64_t s) {
    if (pending) {
      // The held copy may be overwritten because it is not in frames yet: each emit of it is
      // followed by a reset.
      pending->screen->CopyVisibleStateFrom(buffer_);
    } else {
      pending = Pending{snapshot(), 0, 0, 0};
    }
    pending->time = t;
    pending->index = i;
    pending->signature = s;
  };

  for (int i = 0; i < count; ++i) {
    const AsciicastEventView e = events[i];
    if (e.type == "o") parser_.Process(e.data);
    const double t = map_time(e.time);
    if (i == 0) {
      auto screen = snapshot();
      emit(screen, t, 0, buffer_.GetContentSignature());
      continue;
    }
    // The last event gets a frame even if nothing changed, after any held state, so the run ends
    // at its time.
    if (i == count - 1) {
      if (pending) {
        emit(std::move(pending->screen), pending->time, pending->index,
             pending->signature);
        pending.reset();
      }
      auto screen = snapshot();
      emit(screen, t, i, buffer_.GetContentSignature());
      continue;
    }
    const uint64_t s = buffer_.GetContentSignature();
    const bool changed = s != last_signature;
    if (within(t)) {
      if (changed) {
        make_pending(t, i, s);
      } else {
        // The screen is back to what the last frame shows, so the held state is dropped and that
        // frame now covers event i.
        pending.reset();
        frames.back().last_event_index = i;
      }
      continue;
    }
    if (pending) {
      emit(std::move(pending->screen), pending->time, pending->index,
           pending->signature);
      pending.reset();
      // emit() has just set last_signature to the held state, so the comparison made above no
      // longer applies.
      const bool changed_since = s != last_signature;
      if (within(t)) {
        if (changed_since) {
          make_pending(t, i, s);
        } else {
          frames.back().last_event_index = i;
        }
        continue;
      }
      if (changed_since) {
        emit(snapshot(), t, i, s);
      } else {
        frames.back().last_event_index = i;
      }
      continue;
    }
    if (changed) {
      emit(snapshot(), t, i, s);
    } else {
      frames.back().last_event_index = i;
    }
  }
  return frames;
}

}  // namespace scrivette
