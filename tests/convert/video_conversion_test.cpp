/*
 * Tests how SVG frames become a video, with a fake rasterizer library and shell scripts in place
 * of ffmpeg and rsvg-convert. Frames take one of two routes: texts in memory are rendered and
 * piped into ffmpeg, while numbered files are turned into PNGs beside them or read by ffmpeg
 * directly. The fake library puts the SVG text and the requested size into its output and obeys
 * "sleep=" and "status=" in that text, so the written file tells what was rendered and in which
 * order. The fakes must be installed before the conversion starts; their recorded calls show
 * whether ffmpeg ran at all.
 */
#include <errno.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/errors.h"
#include "convert/convert_errors.h"
#include "convert/svg_converter.h"
#include "convert_test_support.h"

namespace scrivette::convert {
namespace {

using testing::ConvertTest;
using testing::ReadText;
using testing::WriteText;
using Mode = SvgConverterMode;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Text = std::shared_ptr<const std::string>;

// A line in the form of ffmpeg's encoder list. Passed to WriteFfmpeg, it makes the fake offer
// libx264, which MP4 outputs need; the tests that write .webm pass an empty list because no codec
// is looked up for them.
constexpr const char* kLibx264Line = " V....D libx264              libx264 H.264 / AVC";
// Rounds each side up to an even number, 101 to 102 while 102 stays, because yuv420p keeps one
// colour sample per 2 x 2 pixels. The zeros keep the picture at the top left, so padding appears
// only at the right and bottom.
constexpr const char* kPad = "pad=ceil(iw/2)*2:ceil(ih/2)*2:0:0";

class MessageRecorder : public IProgressReporter {
 public:
  void Report(std::string_view message, std::stop_token) override {
    // Copies the text, since the view need not outlive the call. There is no lock, so the list is
    // to be read only after the conversion has returned.
    messages.emplace_back(message);
  }
  Strings messages;
};

class VideoConversionTest : public ConvertTest {
 protected:
  void SetUp() override {
    // The base class has to run first, because frames_ is built from its root_.
    ConvertTest::SetUp();
    frames_ = root_ / "frames";
    fs::create_directories(frames_);
  }

  // Finds the counter by name in the loaded fake, so UseFakeRastrel must have run before. The cast
  // is unchecked and has to match the real signature. The count keeps growing over several encodes
  // in one test.
  int FakeCalls() {
    return reinterpret_cast<int (*)()>(FakeRastrelSymbol("fake_rastrel_render_calls"))();
  }
  // The highest number of renders that were running at the same moment, which the tests hold
  // against the allowed window.
  int FakeMaxActive() {
    return reinterpret_cast<int (*)()>(FakeRastrelSymbol("fake_rastrel_max_active"))();
  }

  void WriteFrames(int count, const std::string& extra = "") {
    for (int i = 0; i < count; ++i) {
      char name[32];
      // Four digits with leading zeros match the frame-%04d pattern that ffmpeg is given. The
      // index inside the text lets a test tell which SVG a PNG came from.
      std::snprintf(name, sizeof name, "frame-%04d.svg", i);
      WriteText(frames_ / name, "<svg>" + std::to_string(i) + extra + "</svg>");
    }
  }

  // Runs the in-memory route into `output` with the fake library.
  void Encode(const std::vector<Text>& frames, const std::string& output,
              std::stop_token stop = {}) {
    // No size is passed, so the frames render at their own. Messages go to the shared progress_,
    // where those of a second run follow those of the first.
    SvgConverter::ConvertSvgFramesToVideo(SvgFramesFromList(frames), 10, output, Mode::kRastrel,
                                          (bin_ / "ffmpeg").string(), std::nullopt, std::nullopt,
                                          nullptr, &progress_, stop);
  }

  // Counts the occurrences of `needle` in `haystack`.
  static size_t Count(const std::string& haystack, const std::string& needle) {
    size_t count = 0;
    // The search resumes behind each match, so overlapping ones count once. The needle must not be
    // empty: it would match at the same place forever.
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + needle.size())) {
      ++count;
    }
    return count;
  }

  fs::path frames_;
  MessageRecorder progress_;
};

TEST_F(VideoConversionTest, InMemoryArguments) {
  EXPECT_EQ(SvgConverter::CreateInMemoryVideoFfmpegArgs(30, "o.mp4", "libx264"),
            (Strings{"-y", "-framerate", "30", "-f", "image2pipe", "-vcodec", "png", "-i", "pipe:0",
                     "-c:v", "libx264", "-pix_fmt", "yuv420p", "-vf", kPad, "o.mp4"}));
  const Strings gif = SvgConverter::CreateInMemoryVideoFfmpegArgs(12.5, "o.gif", std::nullopt);
  // The 16 arguments above less "-c:v" and its value. The pixel format and the padding remain even
  // without a codec.
  EXPECT_EQ(gif.size(), 14u);
  // The rate is written in its shortest form, "12.5" and "30", without trailing zeros.
  EXPECT_EQ(gif[2], "12.5");
  for (double fps : {0.0, -1.0}) {
    try {
      SvgConverter::CreateInMemoryVideoFfmpegArgs(fps, "o.gif", std::nullopt);
      ADD_FAILURE() << fps;
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(std::string(e.what()), "Frame rate must be positive. (Parameter 'fps')");
      EXPECT_EQ(e.ActualValue(), fps);
    }
  }
}

TEST_F(VideoConversionTest, RenderWindow) {
  struct Case {
    unsigned cpus;
    int window;
  };
  // The window is the number of processors held between 1 and 8. The 0 stands for an unknown
  // number, which hardware_concurrency may return; without the lower bound nothing could be
  // rendered.
  for (const Case& c : std::vector<Case>{{16, 8}, {8, 8}, {4, 4}, {1, 1}, {0, 1}}) {
    EXPECT_EQ(SvgConverter::RenderWindowFor(c.cpus), c.window) << c.cpus;
    EXPECT_EQ(SvgConverter::PreConversionParallelismFor(c.cpus), c.window) << c.cpus;
  }
}

TEST_F(VideoConversionTest, SameTextObjectRendersOnce) {
  UseFakeRastrel();
  WriteFfmpeg(false, kLibx264Line);
  const auto same = std::make_shared<const std::string>("<svg>same</svg>");
  const std::string output = (root_ / "same.mp4").string();
  // A hundred pointers to one string. The render cache goes by the object, so a single render
  // serves them all, yet the PNG must still be written a hundred times to keep the clip's length.
  Encode(std::vector<Text>(100, same), output);
  EXPECT_EQ(FakeCalls(), 1);
  EXPECT_EQ(Count(ReadText(output), "PNG:<svg>same</svg>"), 100u);
  EXPECT_EQ(progress_.messages,
            (Strings{"Encoding video frames...", "Encoded 100 frames to video."}));
  // The codec reached ffmpeg right after its input.
  const auto calls = CallsFor("ffmpeg", output);
  ASSERT_EQ(calls.size(), 2u);  // Encoder probe, then the encode.
  EXPECT_EQ(calls[1], SvgConverter::CreateInMemoryVideoFfmpegArgs(10, output, "libx264"));
}

TEST_F(VideoConversionTest, EqualTextsInDifferentObjectsRenderEach) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  std::vector<Text> frames;
  for (int i = 0; i < 100; ++i) frames.push_back(std::make_shared<const std::string>("<svg/>"));
  Encode(frames, (root_ / "equal.webm").string());
  // Equal contents do not count as the same frame, because the cache compares objects and not
  // texts. Callers save work only by passing the same pointer again.
  EXPECT_EQ(FakeCalls(), 100);
}

TEST_F(VideoConversionTest, CacheHoldsSixteenTexts) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  std::vector<Text> distinct;
  for (int i = 0; i < 17; ++i) {
    distinct.push_back(std::make_shared<const std::string>("<svg>" + std::to_string(i) + "</svg>"));
  }
  // 16 texts, then the first again: still cached.
  std::vector<Text> frames(distinct.begin(), distinct.begin() + 16);
  // The 17th frame but only the 16th distinct text at most, so nothing has been pushed out and no
  // further render is needed.
  frames.push_back(distinct[0]);
  Encode(frames, (root_ / "a.webm").string());
  EXPECT_EQ(FakeCalls(), 16);
  // A 17th distinct text empties the cache: the first is rendered again.
  frames.assign(distinct.begin(), distinct.end());
  frames.push_back(distinct[0]);
  Encode(frames, (root_ / "b.webm").string());
  // The first run adds 16 to the running count. The second adds 17 distinct texts plus the first
  // one again, 18 in all, so it also has to start with an empty cache: with the old entries kept,
  // it would render far fewer.
  EXPECT_EQ(FakeCalls(), 16 + 18);
}

TEST_F(VideoConversionTest, FramesReachFfmpegInOrderWithBoundedRenders) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  std::vector<Text> frames;
  // The first frame is made much slower than the rest, so later frames finish before it. Writing
  // them in order of completion would put it behind them.
  frames.push_back(std::make_shared<const std::string>("<svg>first sleep=300</svg>"));
  for (int i = 2; i <= 40; ++i) {
    frames.push_back(
        std::make_shared<const std::string>("<svg>n" + std::to_string(i) + " sleep=5</svg>"));
  }
  const std::string output = (root_ / "order.webm").string();
  Encode(frames, output);
  const std::string written = ReadText(output);
  size_t last = 0;
  for (const auto& frame : frames) {
    // Each text carries its own number with a blank after it, so the search for "n2 " cannot hit
    // "n20 ". A growing position then proves the order.
    const size_t at = written.find("PNG:" + *frame);
    ASSERT_NE(at, std::string::npos) << *frame;
    EXPECT_GE(at, last) << *frame << " is out of order";
    last = at;
  }
  const int window = SvgConverter::RenderWindowFor(std::thread::hardware_concurrency());
  EXPECT_LE(FakeMaxActive(), window);
  // With a window of 1 no two renders can overlap, so the check would fail on a single processor.
  if (window > 1) {
    EXPECT_GT(FakeMaxActive(), 1) << "renders should overlap";
  }
}

TEST_F(VideoConversionTest, EmptySequence) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  const std::string output = (root_ / "empty.webm").string();
  // No frames is not an error in itself: ffmpeg is started, gets an input that ends at once, and
  // decides the outcome by its exit code.
  Encode({}, output);
  EXPECT_EQ(progress_.messages.back(), "Encoded 0 frames to video.");
  EXPECT_EQ(ReadText(output), "");

  // The script drains its input before it fails, so the error comes from the exit code and not
  // from a broken pipe.
  WriteFfmpeg(false, "", "/bin/cat > /dev/null; echo 'Output file is empty' >&2; exit 1");
  try {
    Encode({}, output);
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "ffmpeg exited with code 1. Ensure ffmpeg supports the requested output format."
              "\nffmpeg stderr:\nOutput file is empty");
  }
}

TEST_F(VideoConversionTest, RenderFailureStopsTheFeed) {
  UseFakeRastrel();
  WriteFfmpeg(false, "", "echo 'ffmpeg is listening' >&2");
  // The second frame waits before it fails, which gives ffmpeg time to start and write the line to
  // stderr that the message must contain.
  const std::vector<Text> frames = {std::make_shared<const std::string>("<svg>ok</svg>"),
                                    std::make_shared<const std::string>("sleep=300 status=1")};
  try {
    Encode(frames, (root_ / "fail.webm").string());
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed while feeding frames to ffmpeg.\nffmpeg stderr:\nffmpeg is listening");
    // The outer error speaks of the feed; the renderer's own error has to survive inside it, or
    // the real cause would be lost.
    auto inner = InnerError(e);
    ASSERT_TRUE(inner);
    try {
      std::rethrow_exception(inner);
    } catch (const std::exception& cause) {
      EXPECT_EQ(std::string(cause.what()), "rastrel could not parse the SVG.");
    }
  }
  // The closing message with the frame count must not appear after a failure.
  EXPECT_EQ(progress_.messages, (Strings{"Encoding video frames..."}));
}

TEST_F(VideoConversionTest, FfmpegThatStopsReadingFailsTheFeed) {
  UseFakeRastrel();
  // The script exits with 0 without reading anything, so the exit code alone would look like
  // success. Only the failed write reveals the problem.
  WriteFfmpeg(false, "", "echo 'bad input' >&2; exit 0");
  std::vector<Text> frames;
  for (int i = 0; i < 20; ++i) {
    // 200000 bytes per frame are more than a pipe usually buffers, so the feed cannot finish
    // before it notices that the reader is gone.
    frames.push_back(std::make_shared<const std::string>(std::string(200000, 'a' + i % 26)));
  }
  try {
    Encode(frames, (root_ / "early.webm").string());
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed while feeding frames to ffmpeg.\nffmpeg stderr:\nbad input");
    EXPECT_TRUE(InnerError(e));
  }
}

TEST_F(VideoConversionTest, BadRateAndMissingConverterFailBeforeFfmpegStarts) {
  WriteFfmpeg(false, "");
  // No library and no rsvg-convert: the in-memory route has no converter.
  try {
    // The sequence is empty and the call still fails, so the converter is checked before any frame
    // is needed. ffmpeg mode is no way out here, because the pipe carries PNGs.
    SvgConverter::ConvertSvgFramesToVideo(SvgFramesFromList({}), 10, "o.webm", Mode::kFfmpeg,
                                          (bin_ / "ffmpeg").string(), std::nullopt, std::nullopt,
                                          nullptr, nullptr, {});
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "In-memory video rendering requires rastrel or rsvg-convert. Install "
              "'librsvg2-bin' (Debian/Ubuntu) or 'librsvg' (Homebrew).");
  }
  // With a converter now present, the frame rate is the only thing left to reject.
  UseFakeRastrel();
  for (double fps : {0.0, -5.0}) {
    EXPECT_THROW(SvgConverter::ConvertSvgFramesToVideo(
                     SvgFramesFromList({}), fps, "o.webm", Mode::kRastrel,
                     (bin_ / "ffmpeg").string(), std::nullopt, std::nullopt, nullptr, nullptr, {}),
                 ArgumentOutOfRangeError);
  }
  // Covers both halves of the test: not even an encoder probe was started.
  EXPECT_TRUE(Calls("ffmpeg").empty());
}

TEST_F(VideoConversionTest, FfmpegModeRendersFramesWithTheLibrary) {
  UseFakeRastrel();
  WriteFfmpeg(true, "");
  SvgConverter::ConvertSvgFramesToVideo(
      SvgFramesFromList({std::make_shared<const std::string>("<svg/>")}), 10,
      (root_ / "x.webm").string(), Mode::kFfmpeg, (bin_ / "ffmpeg").string(), 30.4, std::nullopt,
      nullptr, nullptr, {});
  // The requested width of 30.4 reaches the library as 30, and the missing height as -1. The PNG
  // in the output shows that the library rendered the frame although this ffmpeg can decode SVG.
  EXPECT_EQ(ReadText(root_ / "x.webm"), "PNG:<svg/>;w=30;h=-1\n");
}

TEST_F(VideoConversionTest, CancellingABlockedFeedKillsFfmpeg) {
  UseFakeRastrel();
  testing::SubreaperScope subreaper;
  const fs::path started = root_ / "started";
  // This ffmpeg never reads its input, so the feed blocks on a full pipe.
  WriteFfmpeg(false, "", "echo $$ > '" + started.string() + "'\n/bin/sleep 30");
  std::vector<Text> frames;
  // Two million bytes in total, far beyond a pipe's buffer, so the feed is certain to block.
  for (int i = 0; i < 20; ++i) {
    frames.push_back(std::make_shared<const std::string>(std::string(100000, 'a' + i)));
  }
  std::stop_source stop;
  // The lambda refers to locals of the test. That holds because the future of an async launch
  // waits for its thread when destroyed, and it is declared after them.
  auto done = std::async(std::launch::async,
                         [&] { Encode(frames, (root_ / "c.webm").string(), stop.get_token()); });
  // Waits up to 5 seconds. The shell creates the file before echo fills it, so its existence is
  // not enough: stoi would throw on an empty text.
  for (int i = 0; i < 500 && !(fs::exists(started) && fs::file_size(started) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The file only proves that the script runs. The pause lets the feed fill the pipe, so that the
  // stop hits a blocked write.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.request_stop();
  EXPECT_THROW(done.get(), OperationCanceled);
  // The script wrote its own process id, which is used here as the id of its group, so the sleep
  // it started must be gone as well.
  EXPECT_TRUE(testing::GroupGoneWithinOneSecond(std::stoi(ReadText(started))));
}

TEST_F(VideoConversionTest, FrameFilesPreConvertedWhenFfmpegCannotReadSvg) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  WriteFrames(10);
  // Follows directly on the last real frame, 0009, so ffmpeg would read it as an eleventh.
  WriteText(frames_ / "frame-0010.png", "stale");
  WriteText(frames_ / "notes.txt", "kept");
  const std::string output = (root_ / "clip.webm").string();
  SvgConverter::ConvertFramesToVideo(frames_.string(), 7.5, output, Mode::kFfmpeg,
                                     (bin_ / "ffmpeg").string(), 64, std::nullopt, nullptr,
                                     &progress_, {});
  for (int i = 0; i < 10; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame-%04d.png", i);
    // Ties each PNG to the SVG of the same number, which matters because several are converted at
    // once, and shows that the width of 64 was passed on.
    EXPECT_EQ(ReadText(frames_ / name), "PNG:<svg>" + std::to_string(i) + "</svg>;w=64;h=-1\n");
  }
  EXPECT_FALSE(fs::exists(frames_ / "frame-0010.png")) << "a stale frame would extend the video";
  EXPECT_TRUE(fs::exists(frames_ / "notes.txt"));
  EXPECT_TRUE(fs::exists(frames_ / "frame-0000.svg"));
  const auto calls = CallsFor("ffmpeg", output);
  ASSERT_FALSE(calls.empty());
  // The last call is the encode. It reads the PNG pattern from disk instead of a pipe, and has no
  // "-c:v" because the output is not an MP4.
  EXPECT_EQ(calls.back(),
            (Strings{"-y", "-framerate", "7.5", "-i", (frames_ / "frame-%04d.png").string(),
                     "-pix_fmt", "yuv420p", "-vf", kPad, output}));
  EXPECT_EQ(progress_.messages, (Strings{"Encoding video frames...", "Video encoding completed."}));
  const int parallel =
      SvgConverter::PreConversionParallelismFor(std::thread::hardware_concurrency());
  EXPECT_LE(FakeMaxActive(), parallel);
}

TEST_F(VideoConversionTest, FrameFilesReadDirectlyBySvgDecodingFfmpeg) {
  WriteFfmpeg(true, kLibx264Line);
  WriteFrames(3);
  const std::string output = (root_ / "clip.mp4").string();
  SvgConverter::ConvertFramesToVideo(frames_.string(), 30, output, Mode::kFfmpeg,
                                     (bin_ / "ffmpeg").string(), 100, 50, nullptr, nullptr, {});
  // This ffmpeg decodes SVG itself, so no PNG may be made; the pattern below names the .svg files.
  EXPECT_FALSE(fs::exists(frames_ / "frame-0000.png"));
  EXPECT_EQ(CallsFor("ffmpeg", output).back(),
            (Strings{"-y", "-framerate", "30", "-i", (frames_ / "frame-%04d.svg").string(), "-c:v",
                     "libx264", "-pix_fmt", "yuv420p", "-vf", kPad, output}));
}

TEST_F(VideoConversionTest, FrameFileFailures) {
  UseFakeRastrel();
  WriteFfmpeg(false, "");
  // Files named otherwise are no frames.
  WriteText(frames_ / "0000.svg", "<svg/>");
  // The name begins like a frame but goes on after ".svg", so the whole name has to match and not
  // just its beginning.
  WriteText(frames_ / "frame-0000.svg.bak", "<svg/>");
  try {
    SvgConverter::ConvertFramesToVideo(frames_.string(), 10, (root_ / "o.webm").string(),
                                       Mode::kRastrel, (bin_ / "ffmpeg").string(), std::nullopt,
                                       std::nullopt, nullptr, nullptr, {});
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "No SVG frames found in " + frames_.string() + " for video conversion.");
  }
  // One malformed frame stops the run before ffmpeg starts.
  WriteFrames(12);
  // Replaces one of the twelve good frames with a text that makes the fake library report a
  // failure.
  WriteText(frames_ / "frame-0005.svg", "status=1");
  try {
    SvgConverter::ConvertFramesToVideo(frames_.string(), 10, (root_ / "o.webm").string(),
                                       Mode::kRastrel, (bin_ / "ffmpeg").string(), std::nullopt,
                                       std::nullopt, nullptr, nullptr, {});
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    // The renderer's error arrives unwrapped, unlike on the in-memory route, because no feed to
    // ffmpeg exists yet.
    EXPECT_EQ(std::string(e.what()), "rastrel could not parse the SVG.");
  }
  EXPECT_TRUE(Calls("ffmpeg").empty());
}

TEST_F(VideoConversionTest, FirstFailingFrameStopsTheOthers) {
  // frame-0000 fails at once; every other frame would take 20 s and then
  // leave a mark. Stopped conversions never leave it.
  const fs::path marks = root_ / "marks";
  fs::create_directories(marks);
  // $1 is the SVG path. The shell's process id in the mark's name gives each conversion a mark of
  // its own.
  WriteTool("rsvg-convert",
            "case \"$1\" in *frame-0000.svg) exit 1;; esac\n"
            "/bin/sleep 20\n: > '" +
                marks.string() + "/done-$$'\nexit 0");
  WriteFfmpeg(false, "");
  WriteFrames(6);
  try {
    SvgConverter::ConvertFramesToVideo(frames_.string(), 10, (root_ / "o.webm").string(),
                                       Mode::kRsvgConvert, (bin_ / "ffmpeg").string(), std::nullopt,
                                       std::nullopt, nullptr, nullptr, {});
    FAIL() << "no error";
  } catch (const InvalidOperationError& e) {
    // The error must be that of the frame which failed, not a cancellation from one of those
    // stopped because of it.
    EXPECT_EQ(std::string(e.what()), "rsvg-convert exited with code 1.");
  }
  // If the call had let the running conversions finish before it threw, their marks would be here
  // by now.
  EXPECT_TRUE(fs::is_empty(marks)) << "a conversion ran on after the first failure";
  EXPECT_TRUE(Calls("ffmpeg").empty());
}

TEST_F(VideoConversionTest, CancellingPreConversion) {
  testing::SubreaperScope subreaper;
  const fs::path started = root_ / "started";
  // Appends, because several conversions may start at once and each has to leave its process id;
  // overwriting would lose all but one.
  WriteTool("rsvg-convert", "echo $$ >> '" + started.string() + "'\n/bin/sleep 20");
  WriteFfmpeg(false, "");
  WriteFrames(4);
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    SvgConverter::ConvertFramesToVideo(frames_.string(), 10, (root_ / "o.webm").string(),
                                       Mode::kRsvgConvert, (bin_ / "ffmpeg").string(), std::nullopt,
                                       std::nullopt, nullptr, nullptr, stop.get_token());
  });
  for (int i = 0; i < 500 && !(fs::exists(started) && fs::file_size(started) > 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop.request_stop();
  EXPECT_THROW(done.get(), OperationCanceled);
  // Read only after get() has returned, when no further conversion can add a line. Each process
  // that got as far as recording itself is checked.
  for (const auto& pgid : testing::ReadLines(started)) {
    EXPECT_TRUE(testing::GroupGoneWithinOneSecond(std::stoi(pgid))) << pgid << " still runs";
  }
  EXPECT_TRUE(Calls("ffmpeg").empty());
}

TEST_F(VideoConversionTest, ClearStaleFrameFiles) {
  WriteFrames(3);
  WriteText(frames_ / "frame-0000.png", "png");
  WriteText(frames_ / "keep.svg", "other");
  WriteText(root_ / "outside.png", "outside");
  // The link's name matches a frame, so the link itself must go while the file it points to stays.
  fs::create_symlink(root_ / "outside.png", frames_ / "frame-0009.png");
  SvgConverter::ClearStaleFrameFiles(frames_.string());
  // Three SVGs, one PNG and the link are removed, five entries in all, which leaves keep.svg.
  EXPECT_EQ(std::distance(fs::directory_iterator(frames_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(frames_ / "keep.svg"));
  EXPECT_EQ(ReadText(root_ / "outside.png"), "outside") << "a link's target is never touched";
  // A directory that does not exist holds nothing to clear, so this is no error.
  EXPECT_NO_THROW(SvgConverter::ClearStaleFrameFiles((root_ / "missing").string()));
}

}  // namespace
}  // namespace scrivette::convert
