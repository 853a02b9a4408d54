/*
 * Replays recorded output through a terminal emulator and checks which moments become frames, what
 * each frame shows and how much memory the frames take. Most tests build a RecordingSession, pass
 * it to ReplayFrames and compare the frames with text worked out by hand or with a second emulator
 * fed the same events. Frames must go on showing their own screens while the emulator, other
 * frames or other threads carry on. The last tests cover the session itself: skipped empty data,
 * adds from two threads and the header.
 */
#include "terminal/terminal_emulator.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>

#include "terminal/recording.h"
#include "terminal/test_util.h"

namespace scrivette {
namespace {

using testing_util::LabelTheme;
using testing_util::RowText;
using testing_util::ScreenText;

// The 20 by 3 size matches the emulators that replay these sessions.
RecordingSession Recording(std::initializer_list<std::pair<double, const char*>> events) {
  RecordingSession r(20, 3);
  for (const auto& [time, data] : events) r.AddEvent(time, data);
  return r;
}

// A frame without its screen, so that the table below can list frames by value. Times are compared
// exactly, which works because the expected ones are the same literals as the event times.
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

// googletest finds this by argument-dependent lookup, so it must stay in Frame's namespace;
// failures then print the time and index.
void PrintTo(const Frame& f, std::ostream* os) { *os << "{" << f.time << ", " << f.index << "}"; }

TEST(EmulatorTest, ReplayFramesChoosesFrames) {
  struct Case {
    const char* what;
    RecordingSession recording;
    // Sets the least time between frames, 1/fps seconds; 0 lifts the limit.
    double fps;
    std::vector<Frame> frames;
  };
  // An index is the last event a frame stands for, including later ones that change nothing: the
  // cursor move at 0.5 turns {0.0, 0} into {0.0, 1}. Changes that come too soon wait as one
  // pending frame. In the last case b waits at 0.05; c at 0.12 is past 0.1 s from the first frame,
  // so b is released, but c is within 0.1 s of b and waits in turn until d replaces it at 0.14.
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
  // The last argument maps event times to frame times, so the event at 2.0 gives a frame at 4.0.
  const auto frames = emulator.ReplayFrames(r, 30, [](double t) { return t * 2; });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(RowText(*frames[0].screen, 0), "one");
  EXPECT_EQ(RowText(*frames[0].screen, 1), "");
  EXPECT_EQ(RowText(*frames[1].screen, 1), "two");
  EXPECT_EQ(RowText(*frames[2].screen, 0), "");  // ED 2 keeps the cursor
  // The cursor stood in column 3 after "two", so the new text starts there, behind three blanks.
  EXPECT_EQ(RowText(*frames[2].screen, 1), "   three");
  EXPECT_EQ(frames[2].time, 4.0);
  // Later output does not reach the frames.
  emulator.Parser().Process("\x1b[Hchanged");
  EXPECT_EQ(RowText(*frames[2].screen, 0), "");
  EXPECT_EQ(RowText(emulator.Buffer(), 0), "changed");
  EXPECT_EQ(frames[2].screen->CheckInvariants(), "");
}

// A long run whose frames keep rows the screen no longer shows: scrolling
// log lines, a progress line redrawn in place, colours, links, wide and
// long text, a scroll region, the alternate screen, erases in a colour.
RecordingSession LongRun(int events, double step) {
  RecordingSession r(30, 6);
  // A fixed seed makes the same events on each call, so a failure can be repeated.
  uint32_t seed = 7;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    // Takes 15 of the upper bits, because the low bits of a generator like this repeat after short
    // periods.
    return (seed >> 16) & 0x7FFF;
  };
  for (int i = 0; i < events; ++i) {
    std::string s;
    switch (next() % 9) {
      case 0:
        s = "\r\n\x1b[32mINFO\x1b[0m step " + std::to_string(i) + "\r\n";
        break;
      case 1:
        s = "\r\x1b[K[" + std::string(next() % 20, '#') + "] " + std::to_string(i % 100) + "%";
        break;
      case 2:
        s = "\x1b]8;;https://example.test/" + std::to_string(i % 3) + "\x1b\\link\x1b]8;;\x1b\\ ";
        break;
      case 3:
        s = "\xE4\xB8\xAD\xE6\x96\x87 e\xCC\x81\xCC\x82\xCC\x83 \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\r\n";
        break;
      case 4:
        // The cursor stands on the bottom margin, row 5, so the line feed scrolls rows 2 to 5
        // only. The region is then reset and the cursor put on row 6.
        s = "\x1b[2;5r\x1b[5;1H\x1b[4" + std::to_string(next() % 8) + "mregion " +
            std::to_string(i) + "\n\x1b[0m\x1b[r\x1b[6;1H";
        break;
      case 5:
        // The case is drawn at random while the parity of i picks the direction, so the run also
        // enters the alternate screen twice or leaves it without having entered.
        s = (i % 2 == 0) ? "\x1b[?1049h\x1b[Halt " + std::to_string(i)
                         : std::string("\x1b[?1049l");
        break;
      case 6:
        s = "\x1b[44m\x1b[K\x1b[0mtail\r\n";
        break;
      case 7:
        s = "\x1b[1;31mbold red \x1b[38;2;1;2;3mtrue\x1b[0m\r\n";
        break;
      default:
        // Rows 1 to 6 and columns 1 to 30 cover the whole screen, so writes also land on rows that
        // earlier frames still show.
        s = "\x1b[" + std::to_string(1 + next() % 6) + ";" + std::to_string(1 + next() % 30) +
            "H" + std::string(1, static_cast<char>('a' + next() % 26));
        break;
    }
    // No branch leaves s empty, and AddEvent skips only empty data, so event i of the session is
    // step i of this loop.
    r.AddEvent(i * step, s);
  }
  return r;
}

// Each frame reads as the screen read when it was taken, whatever became of
// its rows since, and stays a screen that can be written.
TEST(EmulatorTest, FramesKeepTheirScreensAsTheRunGoesOn) {
  struct Case {
    const char* what;
    int events;
    double step;
    double fps;
  };
  for (const Case& c : {Case{"every event a frame", 3000, 0.1, 10},
                        Case{"pending frames within the interval", 3000, 0.013, 30},
                        Case{"no rate limit", 1500, 0.001, 0}}) {
    SCOPED_TRACE(c.what);
    const RecordingSession r = LongRun(c.events, c.step);
    TerminalEmulator emulator(30, 6, LabelTheme());
    const std::vector<TerminalFrame> frames = emulator.ReplayFrames(r, c.fps);
    ASSERT_GT(frames.size(), static_cast<size_t>(c.events) / 4);
    // The same run fed again, stopping at each frame's last event.
    TerminalEmulator reference(30, 6, LabelTheme());
    // Index of the last event the reference has processed, -1 before the first. Frames come in
    // event order, so the reference only moves forward and each event is fed once.
    int fed = -1;
    for (size_t f = 0; f < frames.size(); ++f) {
      const TerminalFrame& frame = frames[f];
      for (; fed < frame.last_event_index; ++fed) {
        reference.Parser().Process(r.events[fed + 1].data);
      }
      const ScreenBuffer& want = reference.Buffer();
      const ScreenBuffer& got = *frame.screen;
      for (int row = 0; row < want.Height(); ++row) {
        for (int col = 0; col < want.Width(); ++col) {
          ASSERT_EQ(got.GetCell(row, col), want.GetCell(row, col))
              << "frame " << f << " row " << row << " column " << col << ": \""
              << got.GetCell(row, col).Text() << "\" instead of \""
              << want.GetCell(row, col).Text() << "\"";
        }
      }
      ASSERT_EQ(frame.screen->CheckInvariants(), "") << "frame " << f;
    }
    // A frame written afterwards changes itself only.
    const std::string before = ScreenText(*frames[frames.size() / 2].screen);
    // The frame written to comes earlier in the run than the one compared, so a write that leaked
    // through shared rows could show up there.
    ScreenBuffer& written = *frames[frames.size() / 3].screen;
    written.MoveCursorTo(0, 0);
    written.PutPrintable("Z", nullptr, nullptr);
    EXPECT_EQ(written.GetCell(0, 0).Text(), "Z");
    EXPECT_EQ(written.CheckInvariants(), "");
    EXPECT_EQ(ScreenText(*frames[frames.size() / 2].screen), before);
  }
}

// The heap in use, as the allocator counts it (0 where it keeps no count).
size_t HeapInUse() { return mallinfo2().uordblks; }

// A long animation of a line redrawn in place: each frame costs a small
// part of a row of cells, not a copy of the changed row.
TEST(EmulatorTest, LongAnimationsShareWhatTheirFramesDidNotChange) {
  constexpr int kWidth = 200;
  constexpr int kEvents = 20000;
  RecordingSession r(kWidth, 50);
  // The longest line is 189 marks, a blank and five digits, 195 columns in all, so it never wraps.
  // Each line carries its own number, so each event changes the screen and gets a frame.
  for (int i = 0; i < kEvents; ++i) {
    r.AddEvent(i * 0.1, "\r\x1b[32m" + std::string(i % (kWidth - 10), '#') + "\x1b[0m " +
                            std::to_string(i) + "\x1b[K");
  }
  TerminalEmulator emulator(kWidth, 50, LabelTheme());
  // Taken after the recording and the emulator exist, so the growth measured is that of the
  // replay.
  const size_t before = HeapInUse();
  const std::vector<TerminalFrame> frames = emulator.ReplayFrames(r, 10);
  const size_t made = HeapInUse();
  ASSERT_EQ(frames.size(), static_cast<size_t>(kEvents));
  // Read as a renderer reads them: every cell of every frame, in order.
  size_t hashes = 0;
  // Reading comes before the second measurement, so memory that reading a frame would leave behind
  // is counted too.
  for (const TerminalFrame& frame : frames) {
    for (int col = 0; col < kWidth; ++col) hashes += frame.screen->GetCell(0, col).Text().size();
  }
  const size_t read = HeapInUse();
  // Frame 10000 has 10000 % 190 = 120 marks, then a blank and its number.
  EXPECT_EQ(RowText(*frames[kEvents / 2].screen, 0),
            std::string((kEvents / 2) % (kWidth - 10), '#') + " " + std::to_string(kEvents / 2));
  EXPECT_GE(hashes, frames.size() * kWidth);
  // Comes after the checks on content, which therefore run even where the heap cannot be measured.
  if (before == 0 && made == 0) GTEST_SKIP() << "the allocator keeps no count here";
  // Half of what one row of 200 cells takes; a full copy of the row for each frame would be twice
  // this.
  const size_t bound = kWidth * sizeof(ScreenCell) / 2;
  EXPECT_LT((made - before) / frames.size(), bound) << "bytes per frame made";
  EXPECT_LT((read - before) / frames.size(), bound) << "bytes per frame after reading";
}

// Frames of different runs read in turn, on one thread and on several, each
// show their own run, though their kept rows are numbered alike.
TEST(EmulatorTest, FramesOfSeveralRunsReadInTurnShowTheirOwnRun) {
  // The runs differ in nothing but the mark, so a row taken from the wrong run shows as the wrong
  // letter.
  auto run = [](char mark) {
    RecordingSession r(16, 2);
    for (int i = 0; i < 400; ++i) {
      r.AddEvent(i * 0.1, "\r" + std::string(1 + i % 9, mark) + std::to_string(i) + "\x1b[K");
    }
    return r;
  };
  auto expected = [](char mark, int i) { return std::string(1 + i % 9, mark) + std::to_string(i); };
  TerminalEmulator a(16, 2, LabelTheme());
  TerminalEmulator b(16, 2, LabelTheme());
  const std::vector<TerminalFrame> frames_a = a.ReplayFrames(run('a'), 10);
  const std::vector<TerminalFrame> frames_b = b.ReplayFrames(run('b'), 10);
  ASSERT_EQ(frames_a.size(), 400u);
  ASSERT_EQ(frames_b.size(), 400u);
  // Reads every step-th frame from both runs and returns the first mismatch as text, or an empty
  // string. Returning it leaves the assertions to the main thread.
  auto check = [&](int from, int step) {
    for (int i = from; i < 400; i += step) {
      const std::string got_a = RowText(*frames_a[i].screen, 0);
      const std::string got_b = RowText(*frames_b[i].screen, 0);
      if (got_a != expected('a', i) || got_b != expected('b', i)) {
        return "frame " + std::to_string(i) + ": \"" + got_a + "\" and \"" + got_b + "\"";
      }
      // One cell from each, held at once, compared.
      const ScreenCell& cell_a = frames_a[i].screen->GetCell(0, 0);
      // The first reference is still in use here, so this call must not overwrite the cell it
      // refers to.
      const ScreenCell& cell_b = frames_b[i].screen->GetCell(0, 0);
      if (cell_a.Text() != "a" || cell_b.Text() != "b") {
        return "frame " + std::to_string(i) + " first cells";
      }
    }
    return std::string();
  };
  EXPECT_EQ(check(0, 1), "");
  // Sized beforehand so that each thread writes its own element and no lock is needed.
  std::vector<std::string> results(4);
  {
    // The jthreads join when this block ends, before the results are read.
    std::vector<std::jthread> readers;
    // t is captured by value because the loop goes on changing it. Thread 1 reads frames 1, 5, 9
    // and so on, so neighbouring frames are read by different threads.
    for (int t = 0; t < 4; ++t) readers.emplace_back([&, t] { results[t] = check(t, 4); });
  }
  for (const std::string& result : results) EXPECT_EQ(result, "");
}

TEST(EmulatorTest, ReplayUpToAnEvent) {
  RecordingSession r = Recording({{0.0, "a"}, {0.1, "b"}, {0.2, "c"}});
  {
    TerminalEmulator e(20, 3, LabelTheme());
    // An index past the end replays everything, and -1 below replays nothing.
    EXPECT_EQ(RowText(e.Replay(r, 99), 0), "abc");
  }
  {
    TerminalEmulator e(20, 3, LabelTheme());
    EXPECT_EQ(RowText(e.Replay(r, -1), 0), "");
    EXPECT_EQ(RowText(e.Replay(r, 1), 0), "ab");
    // Each call starts again at event 0 but leaves the screen as it is: "ab" is followed by
    // another "a".
    EXPECT_EQ(RowText(e.Replay(r, 0), 0), "aba");  // not reset: continues
  }
}

TEST(EmulatorTest, OnlyOutputEventsDriveTheScreen) {
  RecordingSession r(20, 3);
  // Added to the list directly, since AddEvent takes no event type and records output.
  r.events.push_back({0.0, "o", "out"});
  r.events.push_back({0.1, "i", "typed"});
  r.events.push_back({0.2, "m", "marker"});
  r.events.push_back({0.3, "o", "!"});
  TerminalEmulator e(20, 3, LabelTheme());
  // The index counts events of all types: 3 is the second output, the fourth event.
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
  // A blank is data; only an empty string is skipped.
  r.AddEvent(0.2, " ");
  ASSERT_EQ(r.GetEventCount(), 1u);
  EXPECT_EQ(r.events[0], (AsciicastEvent{0.2, "o", " "}));
  EXPECT_EQ(r.header.version, 2);
  EXPECT_EQ(r.header.width, 80);
  // Set by the session from the clock, so only a lower bound can be checked.
  EXPECT_GT(r.header.timestamp, 1600000000);
}

TEST(RecordingTest, ConcurrentAddsAllLand) {
  RecordingSession r(80, 24);
  // Both threads run this on one session without a lock of their own, so AddEvent itself must keep
  // the adds apart.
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

// Given a whole header, the session keeps its version and timestamp instead of filling in version
// 2 and the current time. Exit code and duration start out unset.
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
