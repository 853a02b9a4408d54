/*
 * Drives the interactive capture steps from output name to written file: picking a timestamped
 * path, cutting frames to a time window, resampling them to a frame rate, rendering them to SVG on
 * demand and saving the result. Screen feeds text through a terminal emulator to make the input,
 * and Frames puts such screens on a timeline. ExpectFrames then checks which input screen each
 * output frame shows and when. The file-writing tests share a fixture whose temporary directory
 * and options are built anew for each test.
 */
#include "host/interactive_command.h"

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "convert/svg_converter.h"
#include "support/temp_dir.h"
#include "svg/svg_renderer.h"
#include "theme/theme.h"

namespace scrivette::host {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, which the PNG signature check needs. A file that cannot
// be opened yields an empty string, so a missing output shows up as a failed content check.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Local time is UTC for the length of a test.
class UtcZone {
 public:
  // The old value is copied before setenv, since the pointer from getenv may not survive the
  // change. tzset makes the C library take up the new zone.
  UtcZone() {
    if (const char* tz = getenv("TZ")) old_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ~UtcZone() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again instead of being set to an empty value.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds no value when TZ was not set at construction.
  std::optional<std::string> old_;
};

// 2025-01-02 03:04:05.678 UTC.
const std::chrono::system_clock::time_point kMoment =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1735787045678));

// The emulator is gone when this returns, so the result owns a clone of its buffer. Two calls with
// the same text give distinct pointers to equal content, which the pointer comparisons below
// depend on.
std::shared_ptr<ScreenBuffer> Screen(const std::string& text, int width = 20, int height = 3) {
  TerminalEmulator emulator(width, height, Theme::Dark());
  emulator.Parser().Process(text);
  return std::shared_ptr<ScreenBuffer>(emulator.Buffer().Clone());
}

// Uses the same dark theme as the emulator in Screen.
SvgRenderOptions Render() {
  SvgRenderOptions options;
  options.terminal_theme = Theme::Dark();
  return options;
}

TEST(InteractiveOutputPathTest, NamesAfterTheOutputPathAndTheLocalTime) {
  UtcZone utc;
  test::TempDir dir;
  const std::string base = dir.path().string();
  struct Case {
    std::string output;
    std::optional<std::string> extension;
    std::string expected;
  };
  // An extension that is given wins over the one in the path, so demo.svg with .webp ends in
  // .webp, and its letter case is kept. With nullopt the path's own extension is used, and .svg
  // stands in when there is none. A name that is only an extension has no stem and becomes
  // "output". In "v1.2." only the final dot is dropped, so the stem stays v1.2.
  for (const Case& c : std::vector<Case>{
           {"demo.svg", ".svg", "demo_20250102_030405678.svg"},
           {"shot", "", "shot_20250102_030405678.svg"},
           {"clip.GIF", ".GIF", "clip_20250102_030405678.GIF"},
           {"a/b/pic.png", ".png", "a/b/pic_20250102_030405678.png"},
           {".svg", ".svg", "output_20250102_030405678.svg"},
           {"dir/.svg", std::nullopt, "dir/output_20250102_030405678.svg"},
           {"v1.2.", std::nullopt, "v1.2_20250102_030405678.svg"},
           {"demo.svg", ".webp", "demo_20250102_030405678.webp"},
           {"demo.png", std::nullopt, "demo_20250102_030405678.png"}}) {
    EXPECT_EQ(GetInteractiveOutputPath(c.output, c.extension, kMoment), c.expected) << c.output;
  }
  // Relative stays relative; a directory joins.
  EXPECT_EQ(GetInteractiveOutputPath(base + "/x.svg", ".svg", kMoment),
            base + "/x_20250102_030405678.svg");

  // Taken names get _1, _2, ...; a directory of that name does not count.
  std::ofstream(dir.path() / "demo_20250102_030405678.svg") << "taken";
  std::ofstream(dir.path() / "demo_20250102_030405678_1.svg") << "taken";
  fs::create_directory(dir.path() / "demo_20250102_030405678_2.svg");
  EXPECT_EQ(GetInteractiveOutputPath(base + "/demo.svg", ".svg", kMoment),
            base + "/demo_20250102_030405678_2.svg");
}

TEST(InteractiveOutputPathTest, EmptyNameBecomesOutput) {
  UtcZone utc;
  EXPECT_EQ(GetInteractiveOutputPath("", std::nullopt, kMoment), "output_20250102_030405678.svg");
}

// Each frame gets its own screen, reading frame0, frame1 and so on, so the screen pointer alone
// tells which input frame an output came from.
std::vector<TerminalFrame> Frames(const std::vector<double>& times) {
  std::vector<TerminalFrame> frames;
  for (size_t i = 0; i < times.size(); ++i) {
    frames.emplace_back(Screen("frame" + std::to_string(i)), times[i], -1);
  }
  return frames;
}

struct Expected {
  double time;
  size_t screen;  // index of the input frame whose screen it shows
};

// The size check comes first because the loop indexes actual by the expected count. A failed
// ASSERT leaves only this helper, not the test that called it, so the name in the message tells
// which case broke.
void ExpectFrames(const std::vector<TerminalFrame>& actual, const std::vector<TerminalFrame>& input,
                  const std::vector<Expected>& expected, const std::string& name) {
  ASSERT_EQ(actual.size(), expected.size()) << name;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].time, expected[i].time, 1e-9) << name << " #" << i;
    // Compares pointers, not content: the frame functions must hand on the input's screens rather
    // than copies.
    EXPECT_EQ(actual[i].screen, input[expected[i].screen].screen) << name << " #" << i;
    EXPECT_EQ(actual[i].last_event_index, -1);
  }
}

// The last frame before the start is kept at time 0, because its screen is still showing when the
// window opens. With start 1.0, the frame at 0.5 moves to 0 and the one at 1.2 to 0.2. Both bounds
// are inclusive, so a window from 1 to 2 over frames 0, 1, 2, 3 gives times 0, 0, 1. If the end
// lies before the first frame, that frame is still returned with its time unchanged, so the result
// is not empty.
TEST(InteractiveFramesTest, TimeWindow) {
  struct Case {
    const char* name;
    std::vector<double> times;
    std::optional<double> start, end;
    std::vector<Expected> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"no_window", {0, 0.5, 1.2}, std::nullopt, std::nullopt, {{0, 0}, {0.5, 1}, {1.2, 2}}},
           {"starts_inside", {0, 0.5, 1.2}, 1.0, std::nullopt, {{0, 1}, {0.2, 2}}},
           {"ends_before_first", {2, 3}, std::nullopt, 1.0, {{2, 0}}},
           {"window_in_the_middle", {0, 1, 2, 3}, 1.0, 2.0, {{0, 0}, {0, 1}, {1, 2}}},
           {"end_only_rebases_on_first_taken", {0.5, 1, 2}, std::nullopt, 1.5, {{0, 0}, {0.5, 1}}}}) {
    std::vector<TerminalFrame> input = Frames(c.times);
    SvgRenderOptions render = Render();
    render.time_start = c.start;
    render.time_end = c.end;
    ExpectFrames(FilterInteractiveFrames(input, render), input, c.expected, c.name);
  }
}

// Each grid point shows the latest screen at or before it. At 2 fps the points are 0.5 s apart, so
// the screen from 0.5 fills 1.0 and 1.5 as well. When the last frame falls between points it is
// added at its own time, as 1.04 is after 1 at 1 fps; otherwise the final screen would be lost. A
// single frame or a rate of 0 leaves the input as it is.
TEST(InteractiveFramesTest, Resampling) {
  struct Case {
    const char* name;
    std::vector<double> times;
    double fps;
    std::vector<Expected> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"grid_holds_each_screen", {0, 0.5, 2.0}, 2, {{0, 0}, {0.5, 1}, {1.0, 1}, {1.5, 1}, {2.0, 2}}},
           {"last_screen_appended", {0, 1.04}, 1, {{0, 0}, {1, 0}, {1.04, 1}}},
           {"one_frame_unchanged", {0.3}, 12, {{0.3, 0}}},
           {"no_rate_unchanged", {0, 1}, 0, {{0, 0}, {1, 1}}}}) {
    std::vector<TerminalFrame> input = Frames(c.times);
    ExpectFrames(SampleInteractiveFrames(input, c.fps), input, c.expected, c.name);
  }
}

// Screens a and b are separate buffers with equal content, so sharing has to come from how they
// look, not from their pointers. The source hands out one SVG per call and a null pointer once the
// frames run out.
TEST(InteractiveFramesTest, LazyRenderingSharesEqualLookingFrames) {
  std::shared_ptr<ScreenBuffer> a = Screen("same");
  std::shared_ptr<ScreenBuffer> b = Screen("same");
  std::shared_ptr<ScreenBuffer> c = Screen("other");
  std::vector<TerminalFrame> frames = {{a, 0, -1}, {b, 0.1, -1}, {c, 0.2, -1}};
  SvgRenderOptions render = Render();
  record::InteractiveCapture capture = record::InteractiveCapture::Recording(frames);
  convert::SvgFrameSource source = RenderInteractiveFrameSvgs(frames, capture, render);
  auto first = source();
  auto second = source();
  auto third = source();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first.get(), second.get());
  EXPECT_NE(first.get(), third.get());
  EXPECT_NE(third->find(">other</text>"), std::string::npos);
  EXPECT_EQ(source(), nullptr);

  // A screenshot is rendered from the capture's own screen, so the frame list may be empty and the
  // source still yields one SVG.
  record::InteractiveCapture shot = record::InteractiveCapture::Screenshot(Screen("shot"));
  convert::SvgFrameSource single = RenderInteractiveFrameSvgs({}, shot, render);
  auto only = single();
  ASSERT_TRUE(only);
  EXPECT_NE(only->find(">shot</text>"), std::string::npos);
  EXPECT_EQ(single(), nullptr);
}

class WriteInteractiveCaptureTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
  AppOptions options_;
  SvgRenderOptions render_ = Render();
  Logger logger_;
};

TEST_F(WriteInteractiveCaptureTest, ScreenshotSvgHasNoCursorAndRecordingIsAnimated) {
  record::InteractiveCapture shot = record::InteractiveCapture::Screenshot(Screen("$ ls"));
  // The test does not create "sub", so the writer has to make the parent directory.
  const fs::path still = dir_.path() / "sub" / "still.svg";
  WriteInteractiveCapture(shot, still.string(), render_, options_, logger_, nullptr);
  std::string svg = ReadAll(still);
  EXPECT_NE(svg.find(">$ ls</text>"), std::string::npos);
  EXPECT_FALSE(render_.render_cursor);
  // Rendering the same screen with the cursor on gives a different SVG, which shows that the
  // cursor would be visible here and that the equality check below can tell the two apart.
  std::string with_cursor = SvgRenderer::Render(*shot.Screen(), [&] {
    SvgRenderOptions o = Render();
    o.render_cursor = true;
    return o;
  }(), false);
  EXPECT_NE(svg, with_cursor);
  EXPECT_EQ(svg, SvgRenderer::Render(*shot.Screen(), Render(), false));

  // The carriage return puts "two" at the start of the second row; a line feed alone would keep
  // the column.
  record::InteractiveCapture recording = record::InteractiveCapture::Recording(
      {{Screen("one"), 0, -1}, {Screen("one\r\ntwo"), 0.5, -1}, {Screen("one\r\ntwo"), 1.0, -1}});
  const fs::path animated = dir_.path() / "anim.svg";
  WriteInteractiveCapture(recording, animated.string(), render_, options_, logger_, nullptr);
  // Writing a recording changes the caller's options: render_cursor is now on, where the
  // screenshot left it off. Options reused for a later call carry that over.
  EXPECT_TRUE(render_.render_cursor);
  std::string text = ReadAll(animated);
  EXPECT_NE(text.find("<animate"), std::string::npos);
  EXPECT_NE(text.find(">two</text>"), std::string::npos);
}

TEST_F(WriteInteractiveCaptureTest, SavedFramesComeFromTheResampledWindow) {
  options_.save_frames_dir = (dir_.path() / "frames").string();
  options_.video_fps = 2;
  render_.time_start = 0.5;
  record::InteractiveCapture recording = record::InteractiveCapture::Recording(
      {{Screen("a"), 0, -1}, {Screen("b"), 0.6, -1}, {Screen("c"), 1.5, -1}});
  const fs::path target = dir_.path() / "rec.svg";
  WriteInteractiveCapture(recording, target.string(), render_, options_, logger_, nullptr);
  // The animation itself holds every frame; the frame files start at 0.5 s.
  EXPECT_NE(ReadAll(target).find(">a</text>"), std::string::npos);
  // The frame files go into a subdirectory named after the output's stem, here "rec" for rec.svg.
  const fs::path frames = dir_.path() / "frames" / "rec";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(frames)) names.push_back(entry.path().filename());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // Window frames: a at 0, b at 0.1, c at 1.0; at 2 fps: a, b, c (0, 0.5, 1.0).
  EXPECT_EQ(names, (std::vector<std::string>{"frame-0000.svg", "frame-0001.svg", "frame-0002.svg"}));
  EXPECT_NE(ReadAll(frames / "frame-0000.svg").find(">a</text>"), std::string::npos);
  EXPECT_NE(ReadAll(frames / "frame-0001.svg").find(">b</text>"), std::string::npos);
  EXPECT_NE(ReadAll(frames / "frame-0002.svg").find(">c</text>"), std::string::npos);
}

TEST_F(WriteInteractiveCaptureTest, PngScreenshotGoesThroughAConverter) {
  // Turning SVG into PNG needs either the external converter or the rastrel library, so a machine
  // with neither skips the test instead of failing it.
  if (convert::SvgConverter::FindRsvgConvertExecutable().empty() &&
      !convert::SvgConverter::IsRastrelAvailable()) {
    GTEST_SKIP() << "no SVG rasterizer";
  }
  record::InteractiveCapture shot = record::InteractiveCapture::Screenshot(Screen("png"));
  const fs::path target = dir_.path() / "shot.png";
  WriteInteractiveCapture(shot, target.string(), render_, options_, logger_, nullptr);
  std::string png = ReadAll(target);
  ASSERT_GE(png.size(), 8u);
  // These eight bytes are the standard PNG signature. The hex escape ends at the P, which is not a
  // hex digit.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace scrivette::host
