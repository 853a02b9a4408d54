// Conversions through the installed ffmpeg and rsvg-convert, and through the
// rasterizer library when the build has made it.
#include <cstdint>

#include "convert/app_paths.h"
#include "convert/svg_converter.h"
#include "convert_test_support.h"
#include "platform/process.h"

namespace scrivette::convert {
namespace {

using testing::ConvertTest;
using testing::ReadText;
using testing::WriteText;
using Mode = SvgConverterMode;
namespace fs = std::filesystem;
using Text = std::shared_ptr<const std::string>;

// The square moves four pixels to the right per index, so frame 3 has it at x=12, and the text
// shows the number. Two different indexes therefore never give the same SVG, and a video made from
// them has real motion.
std::string FrameSvg(int index, int width, int height) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) +
         "\" height=\"" + std::to_string(height) + "\"><rect width=\"100%\" height=\"100%\" " +
         "fill=\"#1e1e2e\"/><rect x=\"" + std::to_string(index * 4) +
         "\" y=\"10\" width=\"20\" height=\"20\" fill=\"#f38ba8\"/><text x=\"4\" y=\"44\" " +
         "fill=\"#cdd6f4\" font-family=\"monospace\" font-size=\"12\">frame " +
         std::to_string(index) + "</text></svg>";
}

// Width and height from a PNG's header.
std::pair<uint32_t, uint32_t> PngSize(const std::string& png) {
  // PNG stores its numbers with the high byte first: 00 00 01 40 gives 320. Each byte passes
  // through unsigned char because a plain char of 0x80 or more may be negative, and widening it
  // would set all the upper bits.
  auto be32 = [&png](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  // The 8-byte signature is followed by the length and type of the IHDR chunk, 4 bytes each, so
  // the width starts at 16, the height at 20, and 24 bytes are needed. Anything shorter or
  // different yields {0, 0}, which fails the size comparison instead of reading past the end.
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

class RealToolsTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    // FindExecutable searches PATH, so the system's path has to be in place before the two lookups
    // below.
    UseSystemPath();
    if (SvgConverter::FindExecutable("ffmpeg").empty() ||
        SvgConverter::FindExecutable("rsvg-convert").empty()) {
      // A skip inside SetUp returns at once and keeps the test body from running, so no test sees
      // the still empty svg_.
      GTEST_SKIP() << "ffmpeg or rsvg-convert is not installed";
    }
    svg_ = (root_ / "screen.svg").string();
    WriteText(svg_, FrameSvg(3, 160, 60));
  }

  // "key=value" lines of ffprobe about the first video stream.
  std::string Probe(const std::string& file) {
    platform::ProcessOptions options;
    options.file = "ffprobe";
    // Counting makes ffprobe decode the whole stream, so nb_read_frames is the number of frames
    // really present and not a header value. The wrapper option drops the section lines around the
    // pairs.
    options.args = {"-v",
                    "error",
                    "-count_frames",
                    "-select_streams",
                    "v:0",
                    "-show_entries",
                    "stream=codec_name,pix_fmt,width,height,nb_read_frames",
                    "-of",
                    "default=noprint_wrappers=1",
                    file};
    return platform::RunProcess(options).stdout_text;
  }

  // Returns -1 for an absent key, so a failed probe shows up as a wrong number. The search is not
  // tied to the start of a line; it works because none of the keys Probe asks for ends with
  // another one.
  static int Field(const std::string& probe, const std::string& key) {
    const size_t at = probe.find(key + "=");
    return at == std::string::npos ? -1 : std::atoi(probe.c_str() + at + key.size() + 1);
  }

  std::string svg_;
};

TEST_F(RealToolsTest, PngJpegAndWebpThroughRsvgConvert) {
  const std::string png = (root_ / "screen.png").string();
  // Only the width is given. 320 is twice the 160 of the source, so the height must follow from 60
  // to 120.
  SvgConverter::ConvertSvgToImage(svg_, png, Mode::kRsvgConvert, "ffmpeg", 320, std::nullopt,
                                  nullptr, nullptr, {});
  EXPECT_EQ(PngSize(ReadText(png)), (std::pair<uint32_t, uint32_t>{320, 120}));

  // The space in the name shows that the path reaches the tools as one argument.
  const std::string jpeg = (root_ / "screen shot.jpg").string();
  SvgConverter::ConvertSvgToImage(svg_, jpeg, Mode::kRsvgConvert, "ffmpeg", std::nullopt,
                                  std::nullopt, nullptr, nullptr, {});
  EXPECT_EQ(ReadText(jpeg).substr(0, 3), "\xFF\xD8\xFF");

  const std::string webp = (root_ / "screen.webp").string();
  SvgConverter::ConvertSvgToImage(svg_, webp, Mode::kRsvgConvert, "ffmpeg", std::nullopt,
                                  std::nullopt, nullptr, nullptr, {});
  const std::string webp_bytes = ReadText(webp);
  // This must be an ASSERT: substr(8, 4) throws on a text shorter than 8 bytes. Bytes 4 to 7 hold
  // the RIFF size and are not compared.
  ASSERT_GE(webp_bytes.size(), 12u);
  EXPECT_EQ(webp_bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(webp_bytes.substr(8, 4), "WEBP");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary PNGs left behind";
}

TEST_F(RealToolsTest, InMemoryPngThroughRsvgConvert) {
  // Here only the height is given: 30 doubles to 60, so the width must go from 80 to 160.
  const std::string png = SvgConverter::RenderSvgToPng(FrameSvg(0, 80, 30), Mode::kRsvgConvert,
                                                       std::nullopt, 60, nullptr, {});
  EXPECT_EQ(PngSize(png), (std::pair<uint32_t, uint32_t>{160, 60}));
}

TEST_F(RealToolsTest, AutomaticChoiceWithRealTools) {
  // No library on the asset path: a real ffmpeg decodes SVG on Debian, else
  // rsvg-convert is chosen; both give a working pipeline for JPEG.
  const Mode mode = SvgConverter::ResolveConverter(Mode::kAuto, true, nullptr);
  EXPECT_TRUE(mode == Mode::kFfmpeg || mode == Mode::kRsvgConvert);
  EXPECT_NO_THROW(SvgConverter::VerifyConversionPipeline(Mode::kAuto, true, nullptr));
  // Holds only if the installed ffmpeg lists an encoder that the converter accepts for MP4.
  EXPECT_TRUE(SvgConverter::GetMp4CodecForStatus("").has_value());
}

TEST_F(RealToolsTest, InMemoryFramesToMp4) {
  // Odd sides (101 x 51) must come out padded to even ones for yuv420p.
  std::vector<Text> frames;
  for (int i = 0; i < 20; ++i)
    frames.push_back(std::make_shared<const std::string>(FrameSvg(i, 101, 51)));
  const std::string output = (root_ / "clip.mp4").string();
  SvgConverter::ConvertSvgFramesToVideo(SvgFramesFromList(frames), 10, output, Mode::kRsvgConvert,
                                        "ffmpeg", std::nullopt, std::nullopt, nullptr, nullptr, {});
  const std::string probe = Probe(output);
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("pix_fmt=yuv420p"), std::string::npos) << probe;
  // ceil(101 / 2) * 2 is 102, and 51 becomes 52 in the same way.
  EXPECT_EQ(Field(probe, "width"), 102) << probe;
  EXPECT_EQ(Field(probe, "height"), 52) << probe;
  const int count = Field(probe, "nb_read_frames");
  // The encoder may drop or repeat a frame, so 20 is met within two. The -1 of a failed probe
  // falls below this bound too.
  EXPECT_GE(count, 18) << probe;
  EXPECT_LE(count, 22) << probe;
}

TEST_F(RealToolsTest, FrameFilesToGif) {
  const fs::path frames = root_ / "frames";
  fs::create_directories(frames);
  for (int i = 0; i < 8; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.svg", i);
    WriteText(frames / name, FrameSvg(i, 120, 50));
  }
  const std::string output = (root_ / "clip.gif").string();
  SvgConverter::ConvertFramesToVideo(frames.string(), 4, output, Mode::kRsvgConvert, "ffmpeg",
                                     std::nullopt, std::nullopt, nullptr, nullptr, {});
  EXPECT_EQ(ReadText(output).substr(0, 6), "GIF89a");
  // The PNGs made for ffmpeg stay beside their SVGs. Index 7 is the last of the eight frames, so
  // its PNG shows that the conversion got to the end.
  EXPECT_TRUE(fs::exists(frames / "frame-0007.png"));
  const int count = Field(Probe(output), "nb_read_frames");
  EXPECT_GE(count, 7);
  EXPECT_LE(count, 9);
}

TEST_F(RealToolsTest, RasterizerLibraryWhenBuilt) {
  const fs::path library = fs::path(SCRIVETTE_BUILD_DIR) / "libscrivette_rastrel.so";
  if (!fs::exists(library)) GTEST_SKIP() << "the rasterizer library is not built";
  // The library is looked for in the asset directories, so they must be set before the first
  // question about its availability.
  AppPaths::SetAssetDirectoriesForTesting(std::vector<std::string>{SCRIVETTE_BUILD_DIR});
  ASSERT_TRUE(SvgConverter::IsRastrelAvailable());
  // With the library present the automatic choice prefers it, even though SetUp has made sure that
  // both tools are installed.
  EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kAuto, true, nullptr), Mode::kRastrel);
  const std::string png = (root_ / "native.png").string();
  SvgConverter::ConvertSvgToImage(svg_, png, Mode::kRastrel, "ffmpeg", std::nullopt, 120, nullptr,
                                  nullptr, {});
  EXPECT_EQ(PngSize(ReadText(png)), (std::pair<uint32_t, uint32_t>{320, 120}));
  std::vector<Text> frames;
  for (int i = 0; i < 10; ++i)
    frames.push_back(std::make_shared<const std::string>(FrameSvg(i, 101, 51)));
  const std::string output = (root_ / "native.mp4").string();
  // The mode names ffmpeg, yet in-memory frames are piped to it as PNGs, so something else has to
  // render them first. Here that is the library.
  SvgConverter::ConvertSvgFramesToVideo(SvgFramesFromList(frames), 10, output, Mode::kFfmpeg,
                                        "ffmpeg", std::nullopt, std::nullopt, nullptr, nullptr, {});
  EXPECT_EQ(Field(Probe(output), "width"), 102);
}

}  // namespace
}  // namespace scrivette::convert
