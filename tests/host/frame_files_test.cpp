/*
 * Checks how a recording becomes a sequence of SVG frames and how those frames are written to and
 * copied between folders. RenderFrameSvgs returns a source that is called repeatedly and yields
 * null at the end; Drain collects its frames, and ScreenAfter builds the expected text
 * independently by replaying events into a fresh emulator. With a positive rate, frames sit on a
 * time grid of j / fps; with rate 0 they follow the events. The last tests compare the frame count
 * predicted before rendering with this sequence, and check the limit built on it.
 */
#include "host/frame_files.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/ids.h"
#include "svg/svg_renderer.h"
#include "theme/theme.h"
#include "support/temp_dir.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

struct TempDir : test::TempDir {
  TempDir() : test::TempDir("host-frames-") {}
};

SvgRenderOptions Options() {
  SvgRenderOptions options;
  // ScreenAfter gives its emulator the same theme, since expected and actual SVG are compared as
  // whole texts.
  options.terminal_theme = Theme::Dark();
  return options;
}

// Each event prints one distinct line, so every event changes the screen.
std::unique_ptr<RecordingSession> Lines(std::vector<double> times) {
  auto recording = std::make_unique<RecordingSession>(20, 4);
  for (size_t i = 0; i < times.size(); ++i)
    recording->AddEvent(times[i], "line" + std::to_string(i) + "\r\n");
  return recording;
}

std::vector<std::shared_ptr<const std::string>> Drain(convert::SvgFrameSource source) {
  // Holding every pointer until the end keeps all texts alive, so equal addresses really mean a
  // shared object and not reused memory.
  std::vector<std::shared_ptr<const std::string>> frames;
  while (auto svg = source()) frames.push_back(svg);
  return frames;
}

// The SVG of the screen after feeding the first `count` events.
std::string ScreenAfter(const RecordingSession& recording, int count) {
  // Events are replayed by index alone, ignoring their times and kinds. The count therefore
  // includes events that change nothing, but should stop before any input event.
  TerminalEmulator emulator(recording.header.width, recording.header.height, Theme::Dark());
  for (int i = 0; i < count; ++i) emulator.Parser().Process(recording.events[i].data);
  return SvgRenderer::Render(emulator.Buffer(), Options(), false);
}

TEST(FrameFileName, AtLeastFourDigits) {
  EXPECT_EQ(FrameFileName(0), "frame-0000.svg");
  EXPECT_EQ(FrameFileName(42), "frame-0042.svg");
  EXPECT_EQ(FrameFileName(9999), "frame-9999.svg");
  // Four digits are a minimum width: larger numbers grow longer and are not cut.
  EXPECT_EQ(FrameFileName(10000), "frame-10000.svg");
}

TEST(RenderFrameSvgs, GridSlotsShowEveryEventUpToTheirTime) {
  auto recording = Lines({0.0, 0.5, 1.0});
  SvgRenderOptions options = Options();
  auto frames = Drain(RenderFrameSvgs(*recording, options, 12, {}, false));
  // Last event at 1.0 s, 12 fps: j = 0..12.
  ASSERT_EQ(frames.size(), 13u);
  EXPECT_EQ(*frames[0], ScreenAfter(*recording, 1));
  EXPECT_EQ(*frames[5], ScreenAfter(*recording, 1));   // 5/12 s < 0.5 s
  EXPECT_EQ(*frames[6], ScreenAfter(*recording, 2));   // 6/12 s = 0.5 s
  EXPECT_EQ(*frames[12], ScreenAfter(*recording, 3));
  // A still screen is rendered once: the same text object again.
  EXPECT_EQ(frames[1].get(), frames[0].get());
  EXPECT_EQ(frames[11].get(), frames[6].get());
  EXPECT_NE(frames[6].get(), frames[0].get());
}

TEST(RenderFrameSvgs, FirstFrameAlwaysHoldsTheFirstEvent) {
  auto recording = Lines({2.5});
  SvgRenderOptions options = Options();
  auto frames = Drain(RenderFrameSvgs(*recording, options, 12, {}, false));
  ASSERT_EQ(frames.size(), 31u);  // floor(12 * 2.5) + 1
  // Slot 0 lies 2.5 s before the only event, yet it already shows it, so the sequence does not
  // open on a blank screen.
  EXPECT_EQ(*frames[0], ScreenAfter(*recording, 1));
}

// A last event between two grid slots was left out of the video: the
// grid now always ends on a frame that shows it.
TEST(RenderFrameSvgs, GridEndsOnAFrameShowingTheLastEvent) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double fps;
    std::optional<double> time_end;
    size_t frames;       // expected count
    int events_in_last;  // events the last frame shows
  };
  // An end between slots adds one closing frame. At 10 fps an end of 2.05 s gives 20.5, so slots 0
  // to 20 plus one make 22 frames, while an end of 2.0 s lands on slot 20 and gives 21. At 4 fps a
  // window end of 0.6 s gives 2.4, so slots 0 to 2 plus one make 4; 0.5 s lands on slot 2 and
  // gives 3.
  const Case cases[] = {
      {"last event between slots", {0.0, 1.0, 2.05}, 10, std::nullopt, 22, 3},
      {"last event on a slot", {0.0, 1.0, 2.0}, 10, std::nullopt, 21, 3},
      {"window end between slots", {0.0, 0.5, 0.6, 1.2}, 4, 0.6, 4, 3},
      {"window end on a slot", {0.0, 0.5, 1.2}, 4, 0.5, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto recording = Lines(c.times);
    SvgRenderOptions options = Options();
    options.time_end = c.time_end;
    auto frames = Drain(RenderFrameSvgs(*recording, options, c.fps, {}, false));
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(*frames.back(), ScreenAfter(*recording, c.events_in_last));
  }
}

TEST(RenderFrameSvgs, TimeWindowKeepsOnlyItsGridSlots) {
  auto recording = Lines({0.0, 0.5, 0.75, 1.25});
  SvgRenderOptions options = Options();
  // At 4 fps the window covers slots 2 and 3, at 0.5 s and 0.75 s, with both ends included. Events
  // before the window are still fed to the screen, so the first frame shows two lines.
  options.time_start = 0.5;
  options.time_end = 0.75;
  auto frames = Drain(RenderFrameSvgs(*recording, options, 4, {}, false));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0], ScreenAfter(*recording, 2));
  EXPECT_EQ(*frames[1], ScreenAfter(*recording, 3));
}

TEST(RenderFrameSvgs, EventModeSkipsEventsThatLeaveTheSameScreen) {
  auto recording = std::make_unique<RecordingSession>(20, 4);
  recording->AddEvent(0.1, "a");
  recording->AddEvent(0.2, "\x1b[0m");  // changes nothing visible
  recording->AddEvent(0.3, "b");
  recording->events.push_back({0.4, "i", "typed"});  // input never reaches the screen
  SvgRenderOptions options = Options();
  // A rate of 0 selects one frame per visible change. The second frame equals three replayed
  // events because the invisible one is counted by ScreenAfter.
  auto frames = Drain(RenderFrameSvgs(*recording, options, 0, {}, false));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(*frames[0], ScreenAfter(*recording, 1));
  EXPECT_EQ(*frames[1], ScreenAfter(*recording, 3));
}

TEST(RenderFrameSvgs, EmptyRecordingGivesOneStaticFrameOnlyWithFallback) {
  RecordingSession empty(20, 4);
  SvgRenderOptions options = Options();
  // The last argument is the fallback: without it an empty recording yields no frame at all, and
  // with it a single still.
  EXPECT_TRUE(Drain(RenderFrameSvgs(empty, options, 12, {}, false)).empty());
  auto frames = Drain(RenderFrameSvgs(empty, options, 12, {}, true));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(*frames[0], SvgRenderer::Render(empty, options));
}

TEST(RenderFrameSvgs, NothingIsRenderedBeforeTheFirstRequestAndFrameIsClearedAfter) {
  auto recording = Lines({0.0, 0.1});
  SvgRenderOptions options = Options();
  options.frame = 1;
  {
    auto source = RenderFrameSvgs(*recording, options, 12, {}, false);
    EXPECT_EQ(options.frame, 1);  // lazy: nothing happened yet
  }
  EXPECT_EQ(options.frame, 1);  // never started, never touched
  {
    auto source = RenderFrameSvgs(*recording, options, 12, {}, false);
    // One request is enough to start the sequence, after which the caller's own options object
    // ends up with its frame cleared. Callers that need the value have to save it beforehand.
    ASSERT_TRUE(source());
  }
  EXPECT_EQ(options.frame, std::nullopt);
}

TEST(RenderFrameSvgs, CancellationIsCheckedBeforeEveryFrame) {
  auto recording = Lines({0.0, 1.0});
  SvgRenderOptions options = Options();
  std::stop_source stop;
  auto source = RenderFrameSvgs(*recording, options, 12, stop.get_token(), false);
  ASSERT_TRUE(source());
  stop.request_stop();
  // A stop throws instead of returning null, so a sequence cut short cannot be taken for a
  // complete one.
  EXPECT_THROW(source(), OperationCanceled);
}

TEST(RenderFrameSvgs, CacheIsBoundedAndStillServesCorrectFrames) {
  // 300 distinct screens, each shown at one grid slot: far more than the
  // cache holds.
  std::vector<double> times;
  // Events fall at 0.0 to 29.9 s, which at 10 fps are slots 0 to 299, one new screen for each.
  for (int i = 0; i < 300; ++i) times.push_back(i / 10.0);
  auto recording = Lines(times);
  SvgRenderOptions options = Options();
  auto source = RenderFrameSvgs(*recording, options, 10, {}, false);
  int count = 0;
  // Only the latest frame is kept here, unlike in Drain, so the test itself does not hold on to
  // the earlier ones.
  std::shared_ptr<const std::string> last;
  while (auto svg = source()) {
    ++count;
    last = svg;
  }
  EXPECT_EQ(count, 300);
  EXPECT_EQ(*last, ScreenAfter(*recording, 300));
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SaveFrames, NumberedFilesAndStaleFilesRemoved) {
  TempDir dir;
  fs::path frames = dir.path() / "new" / "frames";
  fs::create_directories(frames);
  // Number 7 lies beyond the two frames about to be written, so nothing overwrites it. Left in
  // place it would look like part of the new sequence.
  std::ofstream(frames / "frame-0007.svg") << "stale";
  std::ofstream(frames / "notes.txt") << "kept";
  auto recording = Lines({0.0, 0.25});
  SvgRenderOptions options = Options();
  // Preset so that the check after saving can show it was cleared.
  options.frame = 0;
  int saved = SaveFrames(*recording, options, frames.string(), 4, nullptr, {});
  EXPECT_EQ(saved, 2);
  EXPECT_EQ(ReadAll(frames / "frame-0000.svg"), ScreenAfter(*recording, 1));
  EXPECT_EQ(ReadAll(frames / "frame-0001.svg"), ScreenAfter(*recording, 2));
  EXPECT_FALSE(fs::exists(frames / "frame-0007.svg"));
  EXPECT_TRUE(fs::exists(frames / "notes.txt"));
  EXPECT_EQ(options.frame, std::nullopt);

  RecordingSession empty(10, 2);
  // Saving asks for no fallback still: an empty recording writes 0 files, but its folder is
  // created all the same.
  EXPECT_EQ(SaveFrames(empty, options, (dir.path() / "empty").string(), 12, nullptr, {}), 0);
  EXPECT_TRUE(fs::is_directory(dir.path() / "empty"));
}

TEST(CopyRenderedFrameSvgs, CopiesOnlyFrameSvgsAndFailsForAMissingSource) {
  TempDir dir;
  fs::path source = dir.path() / "src", dest = dir.path() / "dest";
  fs::create_directories(source);
  std::ofstream(source / "frame-0000.svg") << "zero";
  std::ofstream(source / "frame-0001.svg") << "one";
  std::ofstream(source / "frame-0000.png") << "png";
  fs::create_directories(dest);
  // Of the two old files, frame 1 is overwritten by its namesake in the source, while frame 5 has
  // no counterpart and has to be removed.
  std::ofstream(dest / "frame-0001.svg") << "old";
  std::ofstream(dest / "frame-0005.svg") << "stale";
  EXPECT_EQ(CopyRenderedFrameSvgs(source.string(), dest.string(), nullptr), 2);
  EXPECT_EQ(ReadAll(dest / "frame-0000.svg"), "zero");
  EXPECT_EQ(ReadAll(dest / "frame-0001.svg"), "one");
  EXPECT_FALSE(fs::exists(dest / "frame-0000.png"));
  EXPECT_FALSE(fs::exists(dest / "frame-0005.svg"));
  EXPECT_ANY_THROW(CopyRenderedFrameSvgs((dir.path() / "missing").string(), dest.string(), nullptr));
}

}  // namespace
}  // namespace scrivette::host

namespace scrivette::host {
namespace {

// The count used to refuse a video before rendering is the number of frames
// the sequence then yields, or one more where a window ends between slots.
TEST(CountVideoFrames, MatchesTheFramesTheSequenceYields) {
  struct Case {
    std::vector<double> times;
    double fps;
    std::optional<double> start;
    std::optional<double> end;
  };
  // The rates and windows are chosen to fall on and between slots. For example, 1.0 s at 7.5 fps
  // gives 7.5, so slots 0 to 7 and a closing frame make 9.
  const Case cases[] = {
      {{0.0, 0.5, 1.0}, 12, {}, {}},
      {{0.0, 0.5, 1.0}, 7.5, {}, {}},
      {{0.25, 2.0}, 10, 0.5, 1.5},
      {{0.0, 3.0}, 4, 1.0, {}},
      {{0.0, 3.0}, 4, {}, 0.99},
      {{0.0, 1.0}, 2, 2.0, 3.0},
      {{0.0}, 12, {}, {}},
  };
  for (const Case& c : cases) {
    auto recording = Lines(c.times);
    SvgRenderOptions options = Options();
    options.time_start = c.start;
    options.time_end = c.end;
    double counted = CountVideoFrames(*recording, options, c.fps);
    double yielded = static_cast<double>(
        Drain(RenderFrameSvgs(*recording, options, c.fps, {}, false)).size());
    // The prediction may be one too high but never too low, since an undercount could let a video
    // past the limit.
    EXPECT_GE(counted, yielded) << c.fps << " fps, last " << c.times.back();
    EXPECT_LE(counted, yielded + 1) << c.fps << " fps, last " << c.times.back();
  }
  EXPECT_EQ(CountVideoFrames(RecordingSession(20, 4), Options(), 12), 0);
}

TEST(CountVideoFrames, FarTimesAreRefusedByNameNotRendered) {
  struct Case {
    double last_time;
    double fps;
    bool refused;
  };
  // Both sides of the limit of 100000 at 12 fps: one second less than 100000 / 12 gives about
  // 99989 frames, and one second more gives over 100000. The last row asks for about 1e303 frames,
  // which fits a double but no integer type, so the count must not pass through an integer.
  const Case cases[] = {
      {kMaxVideoFrames / 12.0 - 1, 12, false},
      {kMaxVideoFrames / 12.0 + 1, 12, true},
      {1e7, 12, true},
      {1e300, 1000, true},
  };
  for (const Case& c : cases) {
    auto recording = Lines({0.0, c.last_time});
    if (!c.refused) {
      EXPECT_NO_THROW(CheckVideoFrameLimit(*recording, Options(), c.fps)) << c.last_time;
      continue;
    }
    try {
      CheckVideoFrameLimit(*recording, Options(), c.fps);
      ADD_FAILURE() << "not refused: " << c.last_time;
    } catch (const InvalidOperationError& e) {
      std::string message = e.what();
      // The message has to state the limit and name both options that can lower the count.
      EXPECT_NE(message.find("the limit is 100000 frames"), std::string::npos) << message;
      EXPECT_NE(message.find("--fps"), std::string::npos) << message;
      EXPECT_NE(message.find("--time START-END"), std::string::npos) << message;
    }
  }
  // A window inside the recording is what counts.
  auto far = Lines({0.0, 1e7});
  SvgRenderOptions window = Options();
  // The window to 60 s needs only 60 x 12 + 1 = 721 frames, although the recording runs to 1e7 s.
  window.time_end = 60;
  EXPECT_NO_THROW(CheckVideoFrameLimit(*far, window, 12));
}

}  // namespace
}  // namespace scrivette::host
