// The still drawn from events as they come against the still of the whole
// recording, chosen the plain way: every event fed, the last screen with
// content remembered, and an earlier screen replayed in a fresh emulator.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "svg/kept_output.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"
#include "terminal/terminal_emulator.h"

namespace scrivette {
namespace {

using svg_test::Options;

// Type "o" is terminal output, the only kind the plain replay feeds to its emulator; markers and
// input still take up an index.
struct Event {
  const char* type;
  std::string data;
};

// Events are spaced 0.1 apart, starting at 0.1, so their times rise in the order given.
RecordingSession Make(int width, int height, const std::vector<Event>& events) {
  RecordingSession rec(width, height);
  double time = 0;
  for (const Event& e : events) rec.events.Add(time += 0.1, e.type, e.data);
  return rec;
}

// The choice as it reads when the whole recording is at hand.
std::string PlainStill(const RecordingSession& rec, const SvgRenderOptions& o) {
  const Theme theme = SvgRenderShared::ResolveTheme(o);
  const int width = rec.header.width;
  const int height = rec.header.height;
  // A chosen frame shows the screen alone, hence the false; the default still below passes true
  // and brings the history along.
  if (o.frame) {
    TerminalEmulator emulator(width, height, theme);
    return SvgRenderer::Render(emulator.Replay(rec, *o.frame), o, false);
  }
  TerminalEmulator emulator(width, height, theme);
  // An index into the whole event list, with events of other types counted, because the target
  // frame is given in the same terms.
  int last_non_blank = -1;
  for (size_t i = 0; i < rec.events.size(); ++i) {
    if (rec.events[i].type != "o") continue;
    emulator.Parser().Process(rec.events[i].data);
    if (!SvgRenderShared::IsBlankFrame(emulator.Buffer())) last_non_blank = static_cast<int>(i);
  }
  const int target = SvgRenderer::ResolveDefaultTargetFrame(rec, last_non_blank);
  // The size is cast before the subtraction, so an empty recording compares with -1 instead of a
  // huge unsigned number and draws the untouched screen.
  if (target >= static_cast<int>(rec.events.size()) - 1) {
    return SvgRenderer::Render(emulator.Buffer(), o, true);
  }
  // The first emulator has gone past the target and cannot step back, so the earlier screen is
  // built again from the start.
  TerminalEmulator fresh(width, height, theme);
  return SvgRenderer::Render(fresh.Replay(rec, target), o, true);
}

// Begin sets the screen up from the header, then the events arrive one at a time in recorded
// order; Render comes last, when nothing more can be looked up in the recording.
std::string Streamed(const RecordingSession& rec, const SvgRenderOptions& o) {
  StillScreen still(o);
  still.Begin(rec.header);
  for (const AsciicastEventView e : rec.events) still.Add(e.time, e.type, e.data);
  return still.Render(o);
}

// Each line ends with a line break, so Lines(12) on a three-row screen leaves the cursor on a
// thirteenth row and ten rows in the history.
std::string Lines(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "line " + std::to_string(i) + "\r\n";
  return text;
}

// Three routes must give one document: the plain choice above, the streamed still, and the
// renderer given the whole recording. The cases turn on what a streaming choice has to remember,
// such as a clear that comes events after the screen went blank, or a sequence or character cut
// between two events.
TEST(StillScreenTest, ChoosesTheScreenThePlainReplayChooses) {
  std::vector<Event> many;
  for (int i = 0; i < 30000; ++i) many.push_back({"o", "row " + std::to_string(i) + "\r\n"});
  // This last event erases the history along with the screen, so the 30000 rows can be drawn only
  // by going back to before it. The variant below erases the screen but leaves the history in
  // place.
  many.push_back({"o", "\x1b[H\x1b[2J\x1b[3J"});
  std::vector<Event> many_then_clear_elsewhere = many;
  many_then_clear_elsewhere.back() = {"o", "\x1b[H\x1b[J"};

  struct Case {
    const char* name;
    std::vector<Event> events;
  } cases[] = {
      {"no events", {}},
      {"one event", {{"o", "hello"}}},
      {"a clear after text", {{"o", "hello"}, {"o", "\x1b[2J"}}},
      {"a clear of the screen and its history",
       {{"o", Lines(12)}, {"o", "last"}, {"o", "\x1b[H\x1b[2J\x1b[3J"}}},
      {"a clear in the event that leaves text", {{"o", "hello"}, {"o", "\x1b[2Jworld"}}},
      {"blank without a clear", {{"o", "hello"}, {"o", "\r\x1b[K"}}},
      {"blank, then a clear", {{"o", Lines(5) + "hello"}, {"o", "\r\x1b[K"}, {"o", "x\b"}, {"o", "\x1b[H"}}},
      {"blank, then a clear in a marker", {{"o", "hello"}, {"o", "\r\x1b[K"}, {"m", "\x1b[2J"}}},
      {"a clear in a marker only", {{"m", "\x1b[2J"}, {"o", "hello"}, {"i", "\x1b[2J"}}},
      {"empty events after text, then a clear", {{"o", "hello"}, {"o", ""}, {"o", ""}, {"o", "\x1b[;H\x1b[J"}}},
      {"text, clear, text, clear",
       {{"o", "first"}, {"o", "\x1b[2J"}, {"o", "\x1b[Hsecond"}, {"o", "\x1b[2J"}, {"o", ""}}},
      {"text, clear, text, blank", {{"o", "first"}, {"o", "\x1b[2J"}, {"o", "\x1b[Hsecond"}, {"o", "\r\x1b[K"}}},
      {"leaving the alternate screen", {{"o", "$ top\r\n"}, {"o", "\x1b[?1049h\x1b[Hfull"}, {"o", "\x1b[?1049l"}}},
      {"the alternate screen only", {{"o", "\x1b[?1049h\x1b[Hfull"}, {"o", "\x1b[?1049l\x1b[2J"}}},
      {"a clear before any text", {{"o", "\x1b[2J"}, {"o", "\r\n"}, {"o", "\x1b[H"}}},
      {"a clear split over two events", {{"o", "hello"}, {"o", "\x1b["}, {"o", "2J"}}},
      {"line ends after a cut character", {{"o", "\xC3"}, {"o", "\r\n"}, {"o", "\x1b[2J"}}},
      {"line ends after a cut sequence", {{"o", "\x1b["}, {"o", "\r\n"}, {"o", "\x1b[2J"}}},
      {"line ends in a colour", {{"o", "\x1b[44m"}, {"o", "\r\n\r\n\r\n\r\n"}, {"o", "\x1b[0m\x1b[2J"}}},
      {"a blank in a colour", {{"o", "\x1b[44m"}, {"o", " \r\n"}, {"o", "\x1b[0m\x1b[2J"}}},
      {"line ends scroll text off", {{"o", "x"}, {"o", "\r\n\r\n\r\n"}, {"o", "\n"}, {"o", "\x1b[H"}}},
      {"a long history, cleared", many},
      {"a long history, screen cleared", many_then_clear_elsewhere},
  };
  for (const Case& c : cases) {
    const RecordingSession rec = Make(20, 3, c.events);
    // No frame asks for the default choice, -1 for the screen before the first event, and 1000000
    // lies past the end of even the longest case, which has 30001 events.
    for (std::optional<int> frame : {std::optional<int>(), std::optional<int>(-1),
                                     std::optional<int>(0), std::optional<int>(2),
                                     std::optional<int>(1000000)}) {
      SvgRenderOptions o = Options();
      o.frame = frame;
      const std::string expected = PlainStill(rec, o);
      SCOPED_TRACE(std::string(c.name) + ", frame " + (frame ? std::to_string(*frame) : "none"));
      // A plain comparison keeps a failure from printing both documents, which can hold thousands
      // of rows.
      EXPECT_TRUE(Streamed(rec, o) == expected);
      EXPECT_TRUE(SvgRenderer::Render(rec, o) == expected);
    }
  }
}

// The abandoned recording has another size and already ends in text followed by a clear, so a
// leftover size, remembered screen or kept event would show in the second still.
TEST(StillScreenTest, ANewBeginForgetsWhatCameBefore) {
  SvgRenderOptions o = Options();
  StillScreen still(o);
  still.Begin(AsciicastHeader{2, 30, 4, 0});
  still.Add(0, "o", "gone");
  still.Add(0, "o", "\x1b[2J");
  still.Begin(AsciicastHeader{2, 20, 3, 0});
  const RecordingSession rec = Make(20, 3, {{"o", "kept"}, {"o", "\x1b[2J"}});
  for (const AsciicastEventView e : rec.events) still.Add(e.time, e.type, e.data);
  EXPECT_TRUE(still.Render(o) == PlainStill(rec, o));
}

TEST(KeptOutputTest, ReplaysEveryEventWholeAcrossBlocks) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::string> events;
  // Lengths around the one-byte length's limit, a block's size and more,
  // repetitive and random bytes.
  for (size_t size : {0, 1, 127, 128, 16383, 16384, 300000, 2, 5000000}) {
    // The letter moves on with each event, from "a" to "i", so events replayed in the wrong order
    // or joined at the wrong place do not compare equal.
    events.push_back(std::string(size, static_cast<char>('a' + events.size())));
  }
  for (int i = 0; i < 3000; ++i) {
    std::string random_bytes(static_cast<size_t>(random() % 700), '\0');
    // Every byte value can occur, zeros and line ends included, so an event's extent must come
    // from its length and not from its content.
    for (char& ch : random_bytes) ch = static_cast<char>(random());
    events.push_back(std::move(random_bytes));
    events.push_back("y\r\n");
  }
  svg::KeptOutput kept;
  for (const std::string& e : events) kept.Add(e);
  ASSERT_EQ(kept.size(), events.size());
  // The nine sized events come first: a count of 8 stops just before the one of 5000000 bytes and
  // 9 takes it in. A count past the end replays what there is.
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{1500},
                       events.size() - 1, events.size(), events.size() + 5}) {
    std::vector<std::string> replayed;
    // The bytes are copied inside the callback, so nothing here depends on the view outliving the
    // call.
    kept.Replay(count, [&](std::string_view data) { replayed.emplace_back(data); });
    const size_t expected = std::min(count, events.size());
    // This has to stop the test on a mismatch: the comparison below takes its length from the
    // replayed list and would read past the events if that were longer.
    ASSERT_EQ(replayed.size(), expected) << count;
    EXPECT_TRUE(std::equal(replayed.begin(), replayed.end(), events.begin())) << count;
  }
  // After a clear, new events start again from index 0 and nothing from before may be replayed.
  kept.clear();
  kept.Add("again");
  std::vector<std::string> replayed;
  kept.Replay(9, [&](std::string_view data) { replayed.emplace_back(data); });
  EXPECT_EQ(replayed, std::vector<std::string>{"again"});
}

// A terminal's output repeats itself: kept, it takes a small part of its
// bytes.
TEST(KeptOutputTest, RepetitiveOutputIsHeldCompressed) {
  svg::KeptOutput kept;
  size_t bytes = 0;
  for (int i = 0; i < 1000000; ++i) {
    const std::string line = "line " + std::to_string(i % 1000) + " of a log\r\n";
    kept.Add(line);
    bytes += line.size();
  }
  // The lines repeat every 1000, and 1000 of them take 18890 bytes, so 18890000 bytes go in and
  // fewer than 1889000 may be held.
  EXPECT_LT(kept.MemoryBytes(), bytes / 10) << bytes << " bytes kept in " << kept.MemoryBytes();
}

}  // namespace
}  // namespace scrivette
