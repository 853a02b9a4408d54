/*
 * Feeds OutputReader byte chunks with chosen times and checks the events that end up in a
 * RecordingSession, then drives PumpInput from a scripted source. On the output side, bytes are
 * forwarded, decoded as UTF-8 and merged into events by time, and Finish or FlushPending releases
 * what is still held. On the input side, bytes go to a write callback and, through an
 * InputReplayWriter, become key events. Times are passed in by hand, so the merging tests do not
 * depend on the speed of the machine.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "record/pty_recorder.h"

namespace scrivette::record {
namespace {

struct ReaderFixture {
  // The logger is set to debug level inside the argument list, before the reader gets it, so that
  // its debug messages reach log.
  explicit ReaderFixture(std::optional<double> coalesce_ms, double fps = 12,
                         ForwardWriter forward = nullptr)
      : recording(80, 24),
        logger(std::make_shared<spdlog::logger>(
            "reader", std::make_shared<spdlog::sinks::ostream_sink_st>(log))),
        reader(recording, stopwatch, (logger->set_level(spdlog::level::debug), logger),
               std::move(forward), coalesce_ms, fps) {}
  // The order of these members matters: they are built from top to bottom and destroyed in
  // reverse, so reader comes last, after everything it is constructed from, and log outlives the
  // sink that writes to it.
  RecordingSession recording;
  Stopwatch stopwatch;
  std::ostringstream log;
  std::shared_ptr<spdlog::logger> logger;
  OutputReader reader;
};

// An explicit value in milliseconds becomes the gap with no limit on the span, and zero or less
// turns merging off. Without one, the span is one frame and the gap a quarter of it, held between
// 0.002 and 0.02 s: at 30 fps 1/120 s, at 200 fps 1/800 s raised to 0.002. A rate of zero, NaN or
// infinity gives the same result as 12.
TEST(OutputCoalescingTest, ResolveTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::optional<double> coalesce_ms;
    double fps;
    double gap;
    double span;
  } cases[] = {
      {50, 12, 0.05, inf},   {0, 12, 0, 0},          {-5, 30, 0, 0},
      {{}, 12, 0.02, 1.0 / 12}, {{}, 30, 1.0 / 120, 1.0 / 30}, {{}, 200, 0.002, 0.005},
      {{}, 0, 0.02, 1.0 / 12},  {{}, nan, 0.02, 1.0 / 12},     {{}, inf, 0.02, 1.0 / 12},
      {{}, 1, 0.02, 1.0},
  };
  for (const Case& c : cases) {
    auto [gap, span] = PtyRecorder::ResolveOutputCoalescing(c.coalesce_ms, c.fps);
    EXPECT_DOUBLE_EQ(gap, c.gap) << c.fps;
    EXPECT_EQ(span, c.span) << c.fps;
  }
}

TEST(OutputReaderTest, NoMergingGivesOneEventPerChunk) {
  ReaderFixture f(0);
  for (int i = 0; i < 10; ++i) f.reader.OnBytes("c" + std::to_string(i), i * 0.001);
  f.reader.Finish();
  ASSERT_EQ(f.recording.events.size(), 10u);
  EXPECT_EQ(f.recording.events[3].time, 0.003);
  EXPECT_EQ(f.recording.events[3].data, "c3");
}

// The chunks come 10 ms apart, below the 50 ms gap, so all 200 join although they cover almost two
// seconds: an explicit gap has no span limit.
TEST(OutputReaderTest, GapMergingKeepsTheLastChunkTime) {
  ReaderFixture f(50);
  double t = 0;
  for (int i = 0; i < 200; ++i, t += 0.01) f.reader.OnBytes("x", t);
  // The loop has advanced t once more after the last chunk, so one step is taken off again.
  double last = t - 0.01;
  f.reader.OnBytes("after pause", last + 0.06);
  f.reader.Finish();
  ASSERT_EQ(f.recording.events.size(), 2u);
  EXPECT_EQ(f.recording.events[0].data, std::string(200, 'x'));
  EXPECT_DOUBLE_EQ(f.recording.events[0].time, last);
  EXPECT_EQ(f.recording.events[1].data, "after pause");
}

TEST(OutputReaderTest, FrameRateMergingCutsBySpanAndByGap) {
  ReaderFixture f(std::nullopt, 12);
  // Steady chunks every 10 ms for 0.5 s: cut about every 1/12 s.
  for (int i = 0; i < 50; ++i) f.reader.OnBytes("y", i * 0.01);
  // Closes the last open group, so that it is counted here and the chunks below start a new one.
  f.reader.FlushPending();
  size_t steady = f.recording.events.size();
  // A frame is about 0.083 s and holds at most nine chunks (0.08 s from first to last), so 50
  // chunks give about six events. The bounds leave room for rounding at the cut.
  EXPECT_GE(steady, 5u);
  EXPECT_LE(steady, 7u);
  for (size_t i = 1; i < steady; ++i) {
    EXPECT_LE(f.recording.events[i].data.size(), 9u);
  }
  // A pause longer than 0.02 s also cuts.
  f.reader.OnBytes("a", 10.0);
  // 0.03 s after the previous chunk is more than the 0.02 s gap, although it is well inside the
  // span.
  f.reader.OnBytes("b", 10.03);
  f.reader.Finish();
  ASSERT_EQ(f.recording.events.size(), steady + 2);
  EXPECT_EQ(f.recording.events[steady].data, "a");
  EXPECT_EQ(f.recording.events[steady + 1].data, "b");
}

// An incomplete UTF-8 character is held until its remaining bytes arrive. The trailing 0xC3 never
// gets its second byte, so Finish turns it into U+FFFD, written as EF BF BD, in an event of its
// own.
TEST(OutputReaderTest, SplitCharactersAndTruncatedEnd) {
  ReaderFixture f(0);
  f.reader.OnBytes("\xE2\x94", 0.1);  // first two bytes of U+2500
  EXPECT_EQ(f.recording.events.size(), 0u);
  EXPECT_NE(f.log.str().find("Read chunk bytes=2, no chars decoded yet."), std::string::npos);
  f.reader.OnBytes("\x80z\xC3", 0.2);
  f.reader.Finish();
  ASSERT_EQ(f.recording.events.size(), 2u);
  EXPECT_EQ(f.recording.events[0].data, "\xE2\x94\x80z");
  EXPECT_EQ(f.recording.events[1].data, "\xEF\xBF\xBD");
}

// With a one second gap the text stays in the reader until it is flushed. The event then carries
// the time of its chunk, not that of the flush.
TEST(OutputReaderTest, PendingTextReachesTheRecordingOnFlush) {
  ReaderFixture f(1000);
  f.reader.OnBytes("pending", 0.5);
  EXPECT_EQ(f.recording.GetEventCount(), 0u);
  f.reader.FlushPending();  // what a cancelled reader does before it ends
  ASSERT_EQ(f.recording.events.size(), 1u);
  EXPECT_EQ(f.recording.events[0].time, 0.5);
  EXPECT_NE(f.log.str().find("Captured coalesced chars=7 elapsedMs=500 preview=pending"),
            std::string::npos);
}

TEST(OutputReaderTest, ForwardingFailuresLoseNothing) {
  int calls = 0;
  ReaderFixture f(0, 12, [&](std::string_view) {
    // Counted before the throw, so a total of 2 shows that forwarding is tried again after the
    // first failure.
    ++calls;
    throw std::runtime_error("terminal gone");
  });
  f.reader.OnBytes("one", 0.1);
  f.reader.OnBytes("two", 0.2);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(f.recording.events.size(), 2u);
  EXPECT_EQ(f.recording.events[1].data, "two");

  std::string forwarded;
  ReaderFixture g(0, 12, [&](std::string_view bytes) { forwarded.append(bytes); });
  g.reader.OnBytes("\xC3", 0.1);
  g.reader.OnBytes("\xA9!", 0.2);
  EXPECT_EQ(forwarded, "\xC3\xA9!");
}

// Tab, CR and LF get their short escapes, other control characters two hex digits. U+0085, encoded
// as C2 85, is shown by its code point, while a printable character such as C3 A9 stays as it is.
// The end-of-file check looks for the message inside a longer text and ignores case; on Linux,
// reading a terminal whose child side has closed fails with that error.
TEST(OutputReaderTest, PreviewAndEofMessages) {
  EXPECT_EQ(PtyRecorder::ToPreview("a\tb\r\n\x1b[0m\x7f\xC2\x85\xC3\xA9"),
            "a\\tb\\r\\n\\x1B[0m\\x7F\\x85\xC3\xA9");
  EXPECT_TRUE(PtyRecorder::IsExpectedPtyEof("read failed: Input/output error"));
  EXPECT_TRUE(PtyRecorder::IsExpectedPtyEof("INPUT/OUTPUT ERROR"));
  EXPECT_FALSE(PtyRecorder::IsExpectedPtyEof("Bad file descriptor"));
}

// Delivers fixed chunks, then ends.
class ChunkSource : public InputSource {
 public:
  explicit ChunkSource(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Copies one chunk per call without looking at the buffer size, so a chunk must fit into the
  // caller's buffer. Once the chunks are used up, each further call reports the end.
  InputReadResult Read(std::span<char> buffer, std::stop_token) override {
    if (next_ >= chunks_.size()) return {InputReadResult::Status::kEnd, 0};
    const std::string& chunk = chunks_[next_++];
    std::copy(chunk.begin(), chunk.end(), buffer.begin());
    return {InputReadResult::Status::kData, chunk.size()};
  }

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
};

// A split character is held back: 0xC3 waits for 0xA9 before it is written. A split escape
// sequence is not: ESC [1; goes to the child at once, but only one ArrowUp event is recorded when
// 5A completes it.
TEST(InputPumpTest, SplitCharactersAreSentWholeAndSplitSequencesRecordedOnce) {
  ChunkSource source({"a\xC3", "\xA9\x1b[1;", "5A", "\x1b"});
  std::vector<std::string> writes;
  Stopwatch stopwatch;
  InputReplayFile::InputReplayWriter writer(std::make_unique<std::ostringstream>());
  PtyRecorder::ConsoleInputTranscoder transcoder;
  auto logger = std::make_shared<spdlog::logger>("pump");
  PtyRecorder::PumpInput(
      source, [&](std::string_view bytes) { writes.emplace_back(bytes); return true; }, {}, *logger,
      &stopwatch, &writer, &transcoder);
  EXPECT_EQ(writes, (std::vector<std::string>{"a", "\xC3\xA9\x1b[1;", "5A", "\x1b"}));
  std::vector<std::string> keys;
  for (const InputEvent& e : writer.Events()) {
    // Shows the first modifier only, which is enough here because no expected key has more than
    // one.
    keys.push_back(e.key + (e.modifiers.empty() ? "" : "+" + e.modifiers[0]));
  }
  // The lone ESC at the end is still pending when the source ends.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "\xC3\xA9", "ArrowUp+ctrl", "Escape"}));
}

// A callback that returns false ends the pump. It accepts "one" and refuses "two", so "three" is
// never written. The null pointers leave out the recording of events.
TEST(InputPumpTest, EndsWhenTheChildStopsAccepting) {
  ChunkSource source({"one", "two", "three"});
  int writes = 0;
  auto logger = std::make_shared<spdlog::logger>("pump");
  PtyRecorder::PumpInput(
      source, [&](std::string_view) { return ++writes < 2; }, {}, *logger, nullptr, nullptr,
      nullptr);
  EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace scrivette::record
