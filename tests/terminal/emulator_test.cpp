#include "terminal/terminal_emulator.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/recording.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

using testing_util::LabelTheme;
using testing_util::RowText;

RecordingSession Recording(std::initializer_list<std::pair<double, const char*>> events) {
  RecordingSession r(20, 3);
  for (const auto& [time, data] : events) r.AddEvent(time, data);
  return r;
}

struct Frame {
  double time;
  int index;
  bool operator==(const Frame&) const = default;
};

std::vector<Frame> Frames(const RecordingSession& r, double fps) {
  TerminalEmulator emulator(20, 3, LabelTheme());
  std::vector<Frame> out;
  for (const auto& f : emulator.ReplayFrames(r, fps)) {
    out.push_back({f.time, f.last_event_index});
  }
  return out;
}

void PrintTo(const Frame& f, std::ostream* os) { *os << "{" << f.time << ", " << f.index << "}"; }

TEST(EmulatorTest, ReplayFramesChoosesFrames) {
  struct Case {
    const char* what;
    RecordingSession recording;
    double fps;
    std::vector<Frame> frames;
  };
  const Case cases[] = {
      {"no events", Recording({}), 10, {}},
      {"one event", Recording({{0.5, "a"}}), 10, {{0.5, 0}}},
      {"burst within one interval",
       Recording({{0.00, "a"}, {0.02, "b"}, {0.04, "c"}, {0.30, "d"}}), 10,
       {{0.00, 0}, {0.04, 2}, {0.30, 3}}},
      {"cursor movement only",
       Recording({{0.0, "a"}, {0.5, "\x1b[2;2H"}, {1.0, "b"}, {2.0, "c"}}), 10,
       {{0.0, 1}, {1.0, 2}, {2.0, 3}}},
      {"change undone within the interval drops the pending frame",
       Recording({{0.0, "a"}, {1.0, "b"}, {1.02, "c"}, {1.04, "\b \b"}, {2.0, "z"}}),
       10, {{0.0, 0}, {1.0, 3}, {2.0, 4}}},
      {"no rate limit: every change",
       Recording({{0.0, "a"}, {0.001, "b"}, {0.002, "\x1b[H"}, {0.003, "c"}, {0.004, "d"}}),
       0, {{0.0, 0}, {0.001, 2}, {0.003, 3}, {0.004, 4}}},
      {"last event always a frame",
       Recording({{0.0, "a"}, {1.0, "b"}, {2.0, "\x1b[H"}}), 10,
       {{0.0, 0}, {1.0, 1}, {2.0, 2}}},
      {"exactly one interval apart counts as passed",
       Recording({{0.0, "a"}, {0.25, "b"}, {0.5, "c"}, {0.75, "d"}}), 4,
       {{0.0, 0}, {0.25, 1}, {0.5, 2}, {0.75, 3}}},
      {"pending flushed, then still within the interval of it",
       Recording({{0.0, "a"}, {0.05, "b"}, {0.12, "c"}, {0.14, "d"}, {1.0, "e"}}), 10,
       {{0.0, 0}, {0.05, 1}, {0.14, 3}, {1.0, 4}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Frames(c.recording, c.fps), c.frames) << c.what;
  }
}

TEST(EmulatorTest, FramesShowTheirOwnScreens) {
  RecordingSession r = Recording({{0.0, "one"}, {1.0, "\r\ntwo"}, {2.0, "\x1b[2Jthree"}});
  TerminalEmulator emulator(20, 3, LabelTheme());
  const auto frames = emulator.ReplayFrames(r, 30, [](double t) { return t * 2; });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(RowText(*frames[0].screen, 0), "one");
  EXPECT_EQ(RowText(*frames[0].screen, 1), "");
  EXPECT_EQ(RowText(*frames[1].screen, 1), "two");
  EXPECT_EQ(RowText(*frames[2].screen, 0), "");  // ED 2 keeps the cursor
  EXPECT_EQ(RowText(*frames[2].screen, 1), "   three");
  EXPECT_EQ(frames[2].time, 4.0);
  // Later output does not reach the frames.
  emulator.Parser().Process("\x1b[Hchanged");
  EXPECT_EQ(RowText(*frames[2].screen, 0), "");
  EXPECT_EQ(RowText(emulator.Buffer(), 0), "changed");
  EXPECT_EQ(frames[2].screen->CheckInvariants(), "");
}

TEST(EmulatorTest, ReplayUpToAnEvent) {
  RecordingSession r = Recording({{0.0, "a"}, {0.1, "b"}, {0.2, "c"}});
  {
    TerminalEmulator e(20, 3, LabelTheme());
    EXPECT_EQ(RowText(e.Replay(r, 99), 0), "abc");
  }
  {
    TerminalEmulator e(20, 3, LabelTheme());
    EXPECT_EQ(RowText(e.Replay(r, -1), 0), "");
    EXPECT_EQ(RowText(e.Replay(r, 1), 0), "ab");
    EXPECT_EQ(RowText(e.Replay(r, 0), 0), "aba");  // not reset: continues
  }
}

TEST(EmulatorTest, OnlyOutputEventsDriveTheScreen) {
  RecordingSession r(20, 3);
  r.events.push_back({0.0, "o", "out"});
  r.events.push_back({0.1, "i", "typed"});
  r.events.push_back({0.2, "m", "marker"});
  r.events.push_back({0.3, "o", "!"});
  TerminalEmulator e(20, 3, LabelTheme());
  EXPECT_EQ(RowText(e.Replay(r, 3), 0), "out!");
  EXPECT_EQ(r.events.size(), 4u);
}

TEST(EmulatorTest, EmulatorUsesThemeColoursAndOwnsItsParts) {
  TerminalEmulator e(5, 2, LabelTheme());
  EXPECT_EQ(e.Buffer().DefaultStyle().foreground, "fg");
  EXPECT_EQ(e.GetTheme().Name(), "lab");
  e.Parser().Process("\x1b[?1h");
  EXPECT_TRUE(e.InputModes().application_cursor_keys);
}

TEST(RecordingTest, AddEventSkipsEmptyData) {
  RecordingSession r(80, 24);
  r.AddEvent(0.1, "");
  EXPECT_EQ(r.GetEventCount(), 0u);
  r.AddEvent(0.2, " ");
  ASSERT_EQ(r.GetEventCount(), 1u);
  EXPECT_EQ(r.events[0], (AsciicastEvent{0.2, "o", " "}));
  EXPECT_EQ(r.header.version, 2);
  EXPECT_EQ(r.header.width, 80);
  EXPECT_GT(r.header.timestamp, 1600000000);
}

TEST(RecordingTest, ConcurrentAddsAllLand) {
  RecordingSession r(80, 24);
  auto add = [&] {
    for (int i = 0; i < 1000; ++i) r.AddEvent(i, "x");
  };
  std::thread a(add), b(add);
  a.join();
  b.join();
  EXPECT_EQ(r.GetEventCount(), 2000u);
  const RecordingSession copy(r);
  EXPECT_EQ(copy.events.size(), 2000u);
}

TEST(RecordingTest, HeaderIsKeptAsGiven) {
  AsciicastHeader h;
  h.version = 3;
  h.width = 7;
  h.height = 9;
  h.timestamp = 42;
  RecordingSession r(h);
  EXPECT_EQ(r.header.version, 3);
  EXPECT_EQ(r.header.timestamp, 42);
  EXPECT_FALSE(r.exit_code.has_value());
  EXPECT_FALSE(r.duration_seconds.has_value());
}

}  // namespace
}  // namespace scrivette
