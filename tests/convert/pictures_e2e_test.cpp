// Pictures and videos as a user gets them: each case runs the built
// program in a fresh directory on a small recording and checks the file it
// wrote (decoded PNG pixels, the SVG, the video's frames) and what it said.
// Each case is named after the fault it pins.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/ids.h"
#include "platform/process.h"
#include "rastrel/png_reader.h"  // tests/rastrel

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using rastrel::testing::DecodedPng;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HasTool(const std::string& name) {
  platform::ProcessOptions options;
  options.file = "sh";
  options.args = {"-c", "command -v " + name};
  return platform::RunProcess(options).exit_code == 0;
}

class PicturesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    dir_ = fs::temp_directory_path() / ("pictures-e2e-" + NewHexId());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome Scrivette(const std::vector<std::string>& args,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = args;
    options.working_directory = dir_.string();
    for (const auto& [name, value] : env) options.env_overrides[name] = value;
    const platform::ProcessResult result = platform::RunProcess(options, {}, {}, 120s);
    return Outcome{result.exit_code, result.stdout_text, result.stderr_text};
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // An asciicast v2 file of output events.
  std::string Cast(const std::string& name, int width, int height,
                   const std::vector<std::pair<double, std::string>>& events) {
    std::ofstream out(Path(name), std::ios::binary);
    out << "{\"version\": 2, \"width\": " << width << ", \"height\": " << height << "}\n";
    for (const auto& [time, data] : events) {
      std::string escaped;
      for (const char c : data) {
        if (c == '"' || c == '\\') {
          escaped += '\\';
          escaped += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          escaped += buffer;
        } else {
          escaped += c;
        }
      }
      out << "[" << time << ", \"o\", \"" << escaped << "\"]\n";
    }
    return name;
  }

  DecodedPng Png(const std::string& name) {
    const std::string bytes = ReadAll(Path(name));
    DecodedPng png;
    std::string error;
    EXPECT_TRUE(rastrel::testing::DecodePng(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, &png, &error))
        << name << ": " << error;
    // rsvg-convert writes opaque pictures as RGB: widened to RGBA here.
    if (png.color_type == 2 && png.bit_depth == 8) {
      std::vector<std::uint8_t> rgba;
      rgba.reserve(png.rgba.size() / 3 * 4);
      for (std::size_t at = 0; at + 2 < png.rgba.size(); at += 3) {
        rgba.insert(rgba.end(), {png.rgba[at], png.rgba[at + 1], png.rgba[at + 2], 255});
      }
      png.rgba = std::move(rgba);
      png.color_type = 6;
    }
    EXPECT_EQ(png.color_type, 6) << name;
    EXPECT_EQ(png.rgba.size(), std::size_t{png.width} * png.height * 4) << name;
    return png;
  }

  // PNG of an SVG file through rsvg-convert (a renderer of its own).
  DecodedPng RsvgPng(const std::string& svg, const std::string& png) {
    platform::ProcessOptions options;
    options.file = "rsvg-convert";
    options.args = {Path(svg), "-o", Path(png)};
    EXPECT_EQ(platform::RunProcess(options).exit_code, 0);
    return Png(png);
  }

  static int MaxChannelDifference(const DecodedPng& a, std::uint32_t ax, std::uint32_t ay,
                                  const DecodedPng& b, std::uint32_t bx, std::uint32_t by) {
    const auto p = a.Pixel(ax, ay);
    const auto q = b.Pixel(bx, by);
    int most = 0;
    for (int i = 0; i < 4; ++i) most = std::max(most, std::abs(int{p[i]} - int{q[i]}));
    return most;
  }

  fs::path dir_;
};

// --- Videos -------------------------------------------------------------------

// Fault: a cast whose last event falls between two frame slots (2.05 s at
// 10 fps) gave 21 frames and never showed it; --save-frames then named the
// deleted working folder. The grid ends on a frame that shows the last
// event, and the saved frames are reported where they are.
TEST_F(PicturesE2E, VideoEndsOnTheLastEventAndNamesTheSavedFramesFolder) {
  if (!HasTool("ffmpeg") || !HasTool("ffprobe")) GTEST_SKIP() << "ffmpeg is not installed";
  Cast("three.cast", 20, 3, {{0, "first\r\n"}, {1.0, "second\r\n"}, {2.05, "LAST-EVENT"}});
  const Outcome run = Scrivette({"cast", "three.cast", "--fps", "10", "-o", "v.mp4",
                             "--save-frames", "frames"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("Saved 22 frames to frames\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("/scv-"), std::string::npos) << run.err;
  EXPECT_NE(ReadAll(dir_ / "frames" / "frame-0021.svg").find("LAST-EVENT"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "frames" / "frame-0022.svg"));
  platform::ProcessOptions probe;
  probe.file = "ffprobe";
  probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", Path("v.mp4")};
  EXPECT_EQ(platform::RunProcess(probe).stdout_text, "22\n");
}

// Fault: a frame the converter refused ended the video with only "Failed
// while feeding frames to ffmpeg."; the cause reached neither the user nor
// the log. Nested causes are printed, innermost last.
TEST_F(PicturesE2E, VideoFailureShowsItsCause) {
  if (!HasTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  fs::create_directories(dir_ / "tools");
  {
    std::ofstream tool(dir_ / "tools" / "rsvg-convert");
    tool << "#!/bin/sh\necho 'frame refused by the converter' >&2\nexit 3\n";
  }
  fs::permissions(dir_ / "tools" / "rsvg-convert", fs::perms::owner_all);
  Cast("one.cast", 20, 2, {{0, "hello"}});
  const Outcome run = Scrivette(
      {"cast", "one.cast", "-o", "v.mp4", "--svg-converter", "rsvg-convert", "--verbose",
       Path("log.txt")},
      {{"PATH", (dir_ / "tools").string() + ":" + std::string(std::getenv("PATH"))}});
  EXPECT_EQ(run.exit_code, 1);
  const size_t outer = run.err.find("Failed while feeding frames to ffmpeg.");
  const size_t inner =
      run.err.find("Caused by: rsvg-convert exited with code 3. frame refused by the converter");
  ASSERT_NE(outer, std::string::npos) << run.err;
  ASSERT_NE(inner, std::string::npos) << run.err;
  EXPECT_LT(outer, inner);
  EXPECT_NE(ReadAll(dir_ / "log.txt").find(" ---> scrivette::InvalidOperationError: "
                                           "rsvg-convert exited with code 3."),
            std::string::npos);
}

// The rasterizer library loads cairo on a thread of its own after it is
// loaded: a cairo that cannot be loaded fails the render with its loader's
// reason, and never ends the process or leaves a file behind.
TEST_F(PicturesE2E, ACairoThatCannotBeLoadedFailsTheRenderWithItsReason) {
  fs::create_directories(dir_ / "libs");
  { std::ofstream broken(dir_ / "libs" / "libcairo.so.2"); }
  Cast("one.cast", 20, 2, {{0, "hello"}});
  const Outcome run = Scrivette({"cast", "one.cast", "-o", "x.png", "--svg-converter", "rastrel"},
                                {{"LD_LIBRARY_PATH", (dir_ / "libs").string()}});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("cannot load libcairo.so.2"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("rastrel could not encode the PNG."), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir_ / "x.png"));
}

// --- Stills -------------------------------------------------------------------

// Fault: emoji of a colour font were blank cells in the rasterizer's own
// drawing. They are drawn in colour, in their two cells.
TEST_F(PicturesE2E, ColourEmojiAreDrawnInTheirCells) {
  platform::ProcessOptions list;
  list.file = "fc-list";
  list.args = {":charset=1f389:color=true", "family"};
  if (platform::RunProcess(list).stdout_text.empty()) {
    GTEST_SKIP() << "no colour emoji font (Debian: fonts-noto-color-emoji) is installed";
  }
  Cast("emoji.cast", 12, 1, {{0, "ab\xF0\x9F\x8E\x89" "cd"}});
  const Outcome run = Scrivette({"cast", "emoji.cast", "-o", "e.png", "--padding", "0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const DecodedPng png = Png("e.png");
  ASSERT_EQ(png.width, 100u);  // 12 cells of 8.4
  // Coloured pixels (the theme's text is grey) lie in cells 2 and 3 only.
  std::uint32_t coloured = 0, first = png.width, last = 0;
  for (std::uint32_t y = 0; y < png.height; ++y) {
    for (std::uint32_t x = 0; x < png.width; ++x) {
      const auto p = png.Pixel(x, y);
      if (std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) < 60) continue;
      ++coloured;
      first = std::min(first, x);
      last = std::max(last, x);
    }
  }
  EXPECT_GT(coloured, 40u);
  EXPECT_GE(first, 16u);
  EXPECT_LE(last, 34u);
}

// Fault: --size 99999 made a 16384 x 16384 picture of a wide screen, each
// side clamped on its own. Both sides shrink by one factor, and the user
// is told.
TEST_F(PicturesE2E, HugeSizeKeepsTheAspectAndSaysItWasReduced) {
  Cast("wide.cast", 200, 2, {{0, "wide"}});
  ASSERT_EQ(Scrivette({"cast", "wide.cast", "-o", "natural.png"}).exit_code, 0);
  const DecodedPng natural = Png("natural.png");
  const Outcome run = Scrivette({"cast", "wide.cast", "-o", "big.png", "--size", "99999"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("is larger than the 16384-pixel limit; the size was reduced to 16384x"),
            std::string::npos)
      << run.err;
  const DecodedPng big = Png("big.png");
  EXPECT_EQ(big.width, 16384u);
  const double aspect = static_cast<double>(natural.width) / natural.height;
  EXPECT_NEAR(static_cast<double>(big.width) / big.height, aspect, aspect * 0.01);
}

// Fault: pixel crops moved the rows over the title bar, the buttons and the
// border. The rows are clipped to the visible area: the window's own
// pixels stay as they are without crops.
TEST_F(PicturesE2E, PixelCropsLeaveTheWindowAlone) {
  std::string rows;
  for (int i = 0; i < 6; ++i) rows += "\x1b[41;97m" + std::string(30, 'X') + "\x1b[0m\r\n";
  Cast("red.cast", 30, 6, {{0, rows}});
  ASSERT_EQ(Scrivette({"cast", "red.cast", "-d", "-o", "plain.png"}).exit_code, 0);
  const Outcome run = Scrivette({"cast", "red.cast", "-d", "--crop-top", "30px", "--crop-bottom",
                             "40px", "--crop-left", "20px", "-o", "cropped.png"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const DecodedPng plain = Png("plain.png");
  const DecodedPng cropped = Png("cropped.png");
  // The title bar (28 pixels of the macOS chrome) and its buttons, and the
  // left border below it, from the window's top-left corner.
  int worst = 0;
  for (std::uint32_t y = 0; y < 28; ++y) {
    for (std::uint32_t x = 0; x < 80; ++x) {
      worst = std::max(worst, MaxChannelDifference(plain, x, y, cropped, x, y));
    }
  }
  for (std::uint32_t y = 28; y < cropped.height - 20; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      worst = std::max(worst, MaxChannelDifference(plain, x, y, cropped, x, y));
    }
  }
  EXPECT_LE(worst, 2) << "cropped rows painted over the window";
}

// Fault: a still limited to h rows drew the oldest rows (1, 2, 3 of
// seq 1 10): the final screen never appeared. It shows the last h rows.
TEST_F(PicturesE2E, HeightLimitedStillShowsTheFinalScreen) {
  const Outcome run = Scrivette({"-w", "20", "-h", "3", "-o", "seq.png", "--", "seq 1 10"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The final screen of a 3-row terminal, alone, and the oldest rows.
  Cast("final.cast", 20, 3, {{0, "9\r\n10\r\n"}});
  Cast("oldest.cast", 20, 3, {{0, "1\r\n2\r\n3"}});
  ASSERT_EQ(Scrivette({"cast", "final.cast", "-o", "final.png"}).exit_code, 0);
  ASSERT_EQ(Scrivette({"cast", "oldest.cast", "-o", "oldest.png"}).exit_code, 0);
  const DecodedPng seq = Png("seq.png");
  const DecodedPng final_screen = Png("final.png");
  ASSERT_EQ(seq.width, final_screen.width);
  ASSERT_EQ(seq.height, final_screen.height);
  EXPECT_EQ(seq.rgba, final_screen.rgba) << "the last rows' text is not what is drawn";
  EXPECT_NE(seq.rgba, Png("oldest.png").rgba);
}

// Fault: a data URI or a file name with a colon given to --background was
// split into the two colours of a gradient. It is one image.
TEST_F(PicturesE2E, ImageBackgroundsAreNeverSplitAtAColon) {
  Cast("one.cast", 10, 1, {{0, "x"}});
  const std::string data_uri =
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8"
      "DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
  fs::copy_file(Path("one.cast"), Path("bg:photo.png"));  // any bytes do
  for (const std::string& background : {data_uri, std::string("bg:photo.png")}) {
    SCOPED_TRACE(background.substr(0, 20));
    const Outcome run = Scrivette({"cast", "one.cast", "-o", "b.svg", "--background", background});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string svg = ReadAll(Path("b.svg"));
    EXPECT_EQ(svg.find("<linearGradient"), std::string::npos);
    EXPECT_NE(svg.find("<image href=\"data:image/png;base64,"), std::string::npos);
  }
}

// --- Animations ---------------------------------------------------------------

// Fault: a text crop was ignored by animations (the first frame did not
// hold the pattern). The first frame that holds it chooses the rows.
TEST_F(PicturesE2E, TextCropAppliesToAnimations) {
  Cast("rows.cast", 20, 6,
       {{0, "boot\r\nnoise\r\n"}, {0.5, "PROMPT> ls\r\nfile\r\n"}, {1, "more"}});
  const Outcome run = Scrivette({"cast", "rows.cast", "-v", "-o", "a.svg", "--padding", "0",
                             "--crop-top", "text:PROMPT>"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Rows 2 to 5 of 6: 4 rows of 18 pixels.
  EXPECT_NE(ReadAll(Path("a.svg")).find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"168\" "
                                        "height=\"72\""),
            std::string::npos);
}

// Fault: the animation's rows repainted an opaque base over the faded
// window, so --opacity looked different from the still. Same options, same
// look.
TEST_F(PicturesE2E, OpacityLooksTheSameInStillAndAnimation) {
  if (!HasTool("rsvg-convert")) GTEST_SKIP() << "rsvg-convert is not installed";
  Cast("one.cast", 20, 3, {{0, "\x1b[44mblue\x1b[0m text"}});
  const std::vector<std::string> look = {"-t", "macos-pc", "--background", "#ff00ff",
                                         "--opacity", "0.3"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), look.begin(), look.end());
    return args;
  };
  ASSERT_EQ(Scrivette(with({"cast", "one.cast", "-o", "still.svg"})).exit_code, 0);
  ASSERT_EQ(Scrivette(with({"cast", "one.cast", "-v", "-o", "anim.svg"})).exit_code, 0);
  const DecodedPng still = RsvgPng("still.svg", "still.png");
  const DecodedPng anim = RsvgPng("anim.svg", "anim.png");
  ASSERT_EQ(still.width, anim.width);
  ASSERT_EQ(still.height, anim.height);
  // Both drawn by one renderer: the only differences allowed are the cursor,
  // which animations always draw, inside one cell of 8.4 x 18, and the
  // anti-aliased bottom edge of a background run, which the next row's
  // background meets in an animation; both lie in the first row.
  std::uint32_t left = still.width, top = still.height, right = 0, bottom = 0;
  for (std::uint32_t y = 0; y < still.height; ++y) {
    for (std::uint32_t x = 0; x < still.width; ++x) {
      if (MaxChannelDifference(still, x, y, anim, x, y) <= 3) continue;
      left = std::min(left, x);
      top = std::min(top, y);
      right = std::max(right, x);
      bottom = std::max(bottom, y);
    }
  }
  if (right >= left) {
    EXPECT_LE(bottom - top + 1, 19u) << "differences from y " << top << " to " << bottom;
  }
  // The blue cell background (#2472c8) is faded with the window in both:
  // nowhere opaque.
  std::uint32_t opaque_blue = 0;
  for (std::uint32_t y = 0; y < anim.height; ++y) {
    for (std::uint32_t x = 0; x < anim.width; ++x) {
      const auto p = anim.Pixel(x, y);
      if (std::abs(p[0] - 0x24) + std::abs(p[1] - 0x72) + std::abs(p[2] - 0xc8) < 12) {
        ++opaque_blue;
      }
    }
  }
  EXPECT_EQ(opaque_blue, 0u);
}

// Fault: without --sleep a looping animation held its last frame for one
// frame (83 ms at 12 fps). It holds it for the render options' second.
TEST_F(PicturesE2E, AnimationHoldsItsLastFrameForASecond) {
  Cast("two.cast", 10, 1, {{0, "a"}, {0.5, "b"}});
  ASSERT_EQ(Scrivette({"cast", "two.cast", "-v", "-o", "a.svg"}).exit_code, 0);
  EXPECT_NE(ReadAll(Path("a.svg")).find("dur=\"1.5s\""), std::string::npos);
  ASSERT_EQ(Scrivette({"cast", "two.cast", "-v", "-o", "b.svg", "--sleep", "3"}).exit_code, 0);
  EXPECT_NE(ReadAll(Path("b.svg")).find("dur=\"3.5s\""), std::string::npos);
}

}  // namespace
}  // namespace scrivette
