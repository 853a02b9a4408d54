/*
 * Runs whole conversions from SVG to PNG and other image formats against fake tools and the fake
 * library, and compares arguments, output bytes, progress messages and error texts. A test usually
 * writes scripts into bin/, calls SvgConverter with a chosen mode, and then reads the tool logs or
 * the output file. Intermediate files go to tmp_, which has to be empty again after success,
 * failure and cancellation. The cancellation tests run the conversion on a second thread and
 * request the stop only once the fake tool has announced through a file that it is running.
 */
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "common/errors.h"
#include "convert/console_progress_reporter.h"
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

// Records each message and whether it could have been cancelled.
class RecordingReporter : public IProgressReporter {
 public:
  void Report(std::string_view message, std::stop_token stop) override {
    // Copied into a string because the view need not outlive the call.
    messages.emplace_back(message);
    // A default-constructed token has no stop source and answers false, so this shows which
    // messages were sent with the caller's live token.
    cancellable.push_back(stop.stop_possible());
  }
  Strings messages;
  std::vector<bool> cancellable;
};

// Follows the exit code in an ffmpeg failure and comes before the stderr text, if there is any.
constexpr const char* kFfmpegHint =
    "Ensure ffmpeg supports the requested output format (SVG input requires the librsvg input "
    "device).";

// A tool body that writes its last argument as a file.
constexpr const char* kWriteLastArgument = "for last; do :; done\n: > \"$last\"\nexit 0";

class ImageConversionTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    svg_ = (root_ / "in.svg").string();
    // The document is twice as wide as it is high, and the oversize test relies on that shape to
    // derive the missing side.
    WriteText(svg_, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"2\"/>");
  }

  template <typename F>
  std::string FailureOf(F action) {
    // An empty result means nothing was thrown, so comparing it with an expected message also
    // catches an action that succeeds by mistake.
    try {
      action();
    } catch (const InvalidOperationError& e) {
      return e.what();
    }
    return "";
  }

  // Waits until `path` exists (a fake tool announcing it has started).
  bool WaitForFile(const fs::path& path) {
    // Gives up after 500 waits of 10 ms, about five seconds. The size is checked as well because
    // the shell creates the file before echo writes to it, and a reader could otherwise find no
    // pid inside.
    for (int i = 0; i < 500; ++i) {
      if (fs::exists(path) && fs::file_size(path) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string svg_;
  RecordingReporter progress_;
};

TEST_F(ImageConversionTest, FormatPxAndExtensions) {
  struct Case {
    double value;
    const char* text;
  };
  // Halves are rounded away from zero: 99.5 becomes 100 and -0.5 becomes -1. The last case lies
  // beyond 32 bits and must still be printed in plain digits, without an exponent.
  for (const Case& c : std::vector<Case>{{99.5, "100"},
                                         {-0.5, "-1"},
                                         {800.5, "801"},
                                         {12, "12"},
                                         {0.49, "0"},
                                         {1e10, "10000000000"}}) {
    EXPECT_EQ(SvgConverter::FormatPx(c.value), c.text) << c.value;
  }
}

// --size 99999 gave a 16384 x 16384 picture of a wide screen: each side was
// clamped on its own. Both sides are now reduced by one factor and the
// user is told.
TEST(FitRequestedSize, ReducesBothSidesByOneFactorAndSaysSo) {
  const std::string wide =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"856\" height=\"214\" "
      "viewBox=\"0 0 856 214\" role=\"img\">";
  struct Case {
    const char* name;
    std::string svg;
    // An empty optional stands for a side the user did not give, both in the request and in the
    // result.
    std::optional<double> width, height;
    std::optional<double> fitted_width, fitted_height;
    const char* notice;  // "" for none
  };
  // The wide document is 4:1. A width of 99999 implies a height of 24999.75, shown as 25000, and
  // scaling by 16384/99999 gives 16384 x 4096. A height of 20000 implies a width of 80000, so the
  // fitted width is set although only the height was requested. For 40000 x 20000 the factor is
  // 0.4096, which gives 8192. Without a known aspect the other side stays unset and is shown as
  // "*".
  const Case cases[] = {
      {"no size", wide, std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {"within the limit", wide, 8000, std::nullopt, 8000, std::nullopt, ""},
      {"width over the limit", wide, 99999, std::nullopt, 16384, 4096,
       "Requested size 99999x25000 is larger than the 16384-pixel limit; the size was reduced "
       "to 16384x4096, keeping the aspect ratio."},
      {"derived height over the limit", wide, std::nullopt, 20000, 16384, 4096,
       "Requested size 80000x20000 is larger than the 16384-pixel limit; the size was reduced "
       "to 16384x4096, keeping the aspect ratio."},
      {"both sides keep their own aspect", wide, 40000, 20000, 16384, 8192,
       "Requested size 40000x20000 is larger than the 16384-pixel limit; the size was reduced "
       "to 16384x8192, keeping the aspect ratio."},
      {"view box only", "<svg viewBox=\"0 0 400 100\">", 65536, std::nullopt, 16384, 4096,
       "Requested size 65536x16384 is larger than the 16384-pixel limit; the size was reduced "
       "to 16384x4096, keeping the aspect ratio."},
      {"unknown aspect", "not svg", 20000, std::nullopt, 16384, std::nullopt,
       "Requested size 20000x* is larger than the 16384-pixel limit; the size was reduced "
       "to 16384x*, keeping the aspect ratio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedSize fitted = SvgConverter::FitRequestedSize(c.svg, c.width, c.height);
    // Comparing the optionals also checks that a side is left unset where it should be, for
    // instance for a request within the limit.
    EXPECT_EQ(fitted.width, c.fitted_width);
    EXPECT_EQ(fitted.height, c.fitted_height);
    EXPECT_EQ(fitted.notice.value_or(""), c.notice);
  }
}

TEST_F(ImageConversionTest, OversizedRequestReachesTheToolReduced) {
  WriteTool("rsvg-convert", kWriteLastArgument);
  const std::string output = (root_ / "big.png").string();
  // The document is 4 x 2.
  SvgConverter::ConvertSvgToImage(svg_, output, Mode::kRsvgConvert, "ffmpeg", 50000, std::nullopt,
                                  nullptr, &progress_, {});
  EXPECT_EQ(CallsFor("rsvg-convert", output),
            (std::vector<Strings>{{"-w", "16384", "-h", "8192", svg_, "-o", output}}));
  EXPECT_EQ(progress_.messages,
            (Strings{"Converting SVG to PNG...",
                     "Requested size 50000x25000 is larger than the 16384-pixel limit; the size "
                     "was reduced to 16384x8192, keeping the aspect ratio.",
                     "PNG conversion completed."}));
}

TEST_F(ImageConversionTest, PngOutputGoesStraightThroughRsvgConvert) {
  WriteTool("rsvg-convert", kWriteLastArgument);
  WriteFfmpeg(true, "");
  // The upper-case extension must still be recognised as PNG, or the conversion would go on to
  // ffmpeg.
  const std::string output = (root_ / "new" / "dir" / "OUT.PNG").string();
  SvgConverter::ConvertSvgToImage(svg_, output, Mode::kRsvgConvert, "ffmpeg", 800.5, std::nullopt,
                                  nullptr, &progress_, {});
  EXPECT_TRUE(fs::exists(output)) << "missing directories are created";
  // Only a width was given and it is within the limit, so no -h is passed and the tool is left to
  // derive the height. 800.5 is rounded to 801.
  EXPECT_EQ(CallsFor("rsvg-convert", output),
            (std::vector<Strings>{{"-w", "801", svg_, "-o", output}}));
  EXPECT_TRUE(Calls("ffmpeg").empty());
  EXPECT_EQ(progress_.messages, (Strings{"Converting SVG to PNG...", "PNG conversion completed."}));
  // The direct PNG route needs no intermediate file in TMPDIR.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ImageConversionTest, JpegThroughTheLibraryUsesATemporaryPng) {
  UseFakeRastrel();
  WriteFfmpeg(true, "");
  const std::string output = (root_ / "out file.jpg").string();
  std::stop_source stop;
  SvgConverter::ConvertSvgToImage(svg_, output, Mode::kRastrel, (bin_ / "ffmpeg").string(), 40, 20,
                                  nullptr, &progress_, stop.get_token());
  const auto calls = CallsFor("ffmpeg", output);
  // One call means that ffmpeg was used just for the final step: with the library drawing, it is
  // not probed for SVG support. The two ASSERTs also guard the indexing that follows.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 8u);
  // The input path is the third argument, after "-y" and "-i".
  const fs::path temp_png = calls[0][2];
  EXPECT_EQ(temp_png.parent_path(), tmp_);
  EXPECT_EQ(temp_png.filename().string().rfind("scv-", 0), 0u);
  EXPECT_EQ(temp_png.extension(), ".png");
  // "scv-" has 4 characters, the id 32 and ".png" 4, so the name is 40 characters long.
  EXPECT_EQ(temp_png.filename().string().size(), 4u + 32u + 4u);
  EXPECT_EQ(calls[0],
            (Strings{"-y", "-i", temp_png.string(), "-frames:v", "1", "-update", "1", output}));
  EXPECT_FALSE(fs::exists(temp_png)) << "temporary PNG left behind";
  EXPECT_EQ(progress_.messages,
            (Strings{"Converting SVG to PNG...", "Converting PNG to final format...",
                     "Image conversion completed."}));
  // The closing message is sent with a token that cannot be stopped. A reporter that throws on a
  // stopped token thus cannot turn a finished conversion into a cancelled one.
  EXPECT_EQ(progress_.cancellable, (std::vector<bool>{true, true, false}));
}

TEST_F(ImageConversionTest, TemporaryPngIsRemovedWhenFfmpegFails) {
  UseFakeRastrel();
  // The extra body exits before the fake would write its output, so ffmpeg fails after the library
  // has already made the temporary PNG.
  WriteFfmpeg(true, "", "echo 'Unknown encoder' >&2; exit 1");
  const std::string message = FailureOf([&] {
    SvgConverter::ConvertSvgToImage(svg_, (root_ / "out.webp").string(), Mode::kRastrel,
                                    (bin_ / "ffmpeg").string(), std::nullopt, std::nullopt, nullptr,
                                    nullptr, {});
  });
  // The message is built from the exit code, the hint and the stderr text, whose final newline is
  // trimmed.
  EXPECT_EQ(message, std::string("ffmpeg exited with code 1. ") + kFfmpegHint +
                         "\nffmpeg stderr:\nUnknown encoder");
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ImageConversionTest, TemporaryPngIsRemovedOnCancellation) {
  UseFakeRastrel();
  const fs::path started = root_ / "started";
  // The fake announces itself and then sleeps far longer than the test needs, so it can only end
  // early by being killed.
  WriteFfmpeg(false, "", "echo $$ > '" + started.string() + "'\n/bin/sleep 20");
  std::stop_source stop;
  auto done = std::async(std::launch::async, [&] {
    SvgConverter::ConvertSvgToImage(svg_, (root_ / "out.jpg").string(), Mode::kRastrel,
                                    (bin_ / "ffmpeg").string(), std::nullopt, std::nullopt,
                                    nullptr, nullptr, stop.get_token());
  });
  // Stopping before ffmpeg has started could end the conversion before a temporary PNG exists, and
  // the removal would not be tested.
  ASSERT_TRUE(WaitForFile(started));
  EXPECT_FALSE(fs::is_empty(tmp_)) << "the temporary PNG should exist while ffmpeg runs";
  stop.request_stop();
  // get() waits for the worker thread and rethrows its exception, so the folder is inspected only
  // after the conversion has unwound.
  EXPECT_THROW(done.get(), OperationCanceled);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(ImageConversionTest, SvgDecodingFfmpegIgnoresTheSize) {
  WriteFfmpeg(true, "");
  const std::string output = (root_ / "out.gif").string();
  SvgConverter::ConvertSvgToImage(svg_, output, Mode::kFfmpeg, (bin_ / "ffmpeg").string(), 300, 200,
                                  nullptr, &progress_, {});
  const auto calls = CallsFor("ffmpeg", output);
  ASSERT_EQ(calls.size(), 2u);  // The SVG probe, then the conversion.
  // ffmpeg reads the SVG itself here, and the requested 300 x 200 appears nowhere among its
  // arguments.
  EXPECT_EQ(calls[1], (Strings{"-y", "-i", svg_, "-frames:v", "1", "-update", "1", output}));
  EXPECT_EQ(progress_.messages,
            (Strings{"Converting SVG to image...", "Image conversion completed."}));
}

TEST_F(ImageConversionTest, ConvertersThatCannotMakePng) {
  // The functions that produce PNG directly expect a mode that has already been narrowed to a real
  // PNG converter. Ffmpeg and Auto are refused with an error instead of being resolved again.
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::ConvertSvgToPng(svg_, (root_ / "o.png").string(), Mode::kFfmpeg,
                                            std::nullopt, std::nullopt, nullptr, {});
            }),
            "Converter Ffmpeg cannot directly produce PNG (use ffmpeg for SVG-capable builds).");
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::RenderSvgToPng("<svg/>", Mode::kAuto, std::nullopt, std::nullopt,
                                           nullptr, {});
            }),
            "Converter Auto cannot directly produce PNG.");
}

TEST_F(ImageConversionTest, MissingToolsFailWithTheirMessages) {
  const std::string rsvg_failure = FailureOf([&] {
    SvgConverter::ConvertSvgToPngViaRsvg(svg_, (root_ / "o.png").string(), std::nullopt,
                                         std::nullopt, nullptr, {});
  });
  // rfind with position 0 tests for a prefix. Only the fixed part of the message is compared; what
  // follows the newline is left open.
  EXPECT_EQ(rsvg_failure.rfind("Failed to start rsvg-convert. Install 'librsvg2-bin' "
                               "(Debian/Ubuntu) or 'librsvg' (Homebrew).\n",
                               0),
            0u)
      << rsvg_failure;
  const std::string in_memory = FailureOf([&] {
    SvgConverter::RenderSvgToPng("<svg/>", Mode::kRsvgConvert, std::nullopt, std::nullopt, nullptr,
                                 {});
  });
  EXPECT_EQ(in_memory.rfind("Failed to start rsvg-convert.", 0), 0u) << in_memory;

  // The three forms are an empty path, a bare name that is not found because bin/ is empty, and an
  // absolute path that does not exist. All of them must give the same advice.
  for (const char* path : {"", "ffmpeg", "/nonexistent/ffmpeg"}) {
    const std::string message =
        FailureOf([&] { SvgConverter::RunFfmpeg(path, {"-y"}, nullptr, {}); });
    EXPECT_EQ(message.rfind("Failed to start ffmpeg. Please ensure ffmpeg is installed (bundled "
                            "with the application or available in PATH).\n",
                            0),
              0u)
        << path << ": " << message;
  }
}

TEST_F(ImageConversionTest, RsvgFailuresCarryTheExitCode) {
  WriteTool("rsvg-convert", "echo 'Error reading SVG' >&2\n\nexit 2");
  // The same script shows a difference between the routes: the file route reports only the exit
  // code, while the in-memory route below adds what the tool wrote to stderr.
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::ConvertSvgToPngViaRsvg(svg_, (root_ / "o.png").string(), std::nullopt,
                                                   std::nullopt, nullptr, {});
            }),
            "rsvg-convert exited with code 2.");
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::RenderSvgToPng("<svg/>", Mode::kRsvgConvert, std::nullopt, std::nullopt,
                                           nullptr, {});
            }),
            "rsvg-convert exited with code 2. Error reading SVG");
  WriteTool("rsvg-convert", "exit 3");
  // With nothing on stderr the message stops after the code, without a trailing space.
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::RenderSvgToPng("<svg/>", Mode::kRsvgConvert, std::nullopt, std::nullopt,
                                           nullptr, {});
            }),
            "rsvg-convert exited with code 3.");
}

TEST_F(ImageConversionTest, InMemoryRsvgRoundTripsLargeText) {
  // The fake copies standard input to standard output; a text far beyond a
  // pipe's buffer shows both directions are drained while writing.
  WriteTool("rsvg-convert", "/bin/cat");
  std::string svg = "<svg>";
  svg.append(1 << 20, 'x');
  svg += "</svg>";
  // The SVG goes in through standard input and the result comes back through standard output, so
  // the arguments hold just the sizes: 10.4 is rounded to 10 and 7.5 to 8.
  EXPECT_EQ(SvgConverter::RenderSvgToPng(svg, Mode::kRsvgConvert, 10.4, 7.5, nullptr, {}), svg);
  EXPECT_EQ(Calls("rsvg-convert"), (std::vector<Strings>{{"-w", "10", "-h", "8"}}));
}

TEST_F(ImageConversionTest, NativeFileRouteWritesTheBytes) {
  UseFakeRastrel();
  WriteText(root_ / "bom.svg", "\xEF\xBB\xBF<svg/>");
  const fs::path png = root_ / "deep" / "out.png";
  SvgConverter::ConvertSvgToPngViaRastrel((root_ / "bom.svg").string(), png.string(), 10,
                                          std::nullopt, nullptr, {});
  // The byte-order mark is removed before the text reaches the library, and the height that was
  // not given arrives as -1. The folder "deep" did not exist before the call.
  EXPECT_EQ(ReadText(png), "PNG:<svg/>;w=10;h=-1\n");
  // UTF-16 with its byte-order mark is read as text too.
  WriteText(root_ / "utf16.svg", std::string("\xFF\xFE<\0s\0v\0g\0/\0>\0", 14));
  // The file has 14 bytes: two for the mark and two for each of the six characters. Its length is
  // spelled out because the literal contains zero bytes. The library receives the same "<svg/>" as
  // above.
  SvgConverter::ConvertSvgToPngViaRastrel((root_ / "utf16.svg").string(), png.string(),
                                          std::nullopt, std::nullopt, nullptr, {});
  EXPECT_EQ(ReadText(png), "PNG:<svg/>;w=-1;h=-1\n");
  // A parse failure reaches the caller with the library's message.
  WriteText(root_ / "bad.svg", "status=1");
  // The fake library reads "status=1" from the text and returns that status, which the converter
  // has to turn into its parse error.
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::ConvertSvgToPngViaRastrel((root_ / "bad.svg").string(), png.string(),
                                                      std::nullopt, std::nullopt, nullptr, {});
            }),
            "rastrel could not parse the SVG.");
}

TEST_F(ImageConversionTest, SvgTextIsDrawnByTheLibraryWithoutAnSvgFile) {
  UseFakeRastrel();
  WriteFfmpeg(true, "");
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"4\" height=\"2\"/>";
  const std::string reduced =
      "Requested size 50000x25000 is larger than the 16384-pixel limit; the size was reduced to "
      "16384x8192, keeping the aspect ratio.";
  struct Case {
    const char* name;
    std::string output;
    std::optional<double> width;
    std::string png;  // what the PNG holds; empty when ffmpeg makes the output
    Strings messages;
  };
  const Case cases[] = {
      {"png at its own size", "out.png", std::nullopt, "PNG:" + svg + ";w=-1;h=-1\n",
       {"Converting SVG to PNG...", "PNG conversion completed."}},
      {"png in new folders, reduced", "new/dir/big.png", 50000,
       "PNG:" + svg + ";w=16384;h=8192\n",
       {"Converting SVG to PNG...", reduced, "PNG conversion completed."}},
      {"jpeg through a temporary png", "out.jpg", 40, "",
       {"Converting SVG to PNG...", "Converting PNG to final format...",
        "Image conversion completed."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reporter is shared by all rows, so messages of the previous row have to go.
    progress_.messages.clear();
    const std::string output = (root_ / c.output).string();
    SvgConverter::ConvertSvgTextToImage(svg, output, Mode::kRastrel, (bin_ / "ffmpeg").string(),
                                        c.width, std::nullopt, nullptr, &progress_, {});
    EXPECT_EQ(progress_.messages, c.messages);
    // An empty `png` marks the row that ends in ffmpeg. The log is not cleared between rows, so a
    // single call also shows that the PNG rows did without the tool.
    if (c.png.empty()) {
      const auto calls = CallsFor("ffmpeg", output);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(fs::path(calls[0][2]).parent_path(), tmp_);
    } else {
      EXPECT_EQ(ReadText(output), c.png);
    }
    EXPECT_TRUE(fs::is_empty(tmp_)) << "no SVG or PNG file is left in the temporary folder";
  }

  // Tells a caller which modes take SVG text directly; the last check below shows the error for a
  // mode that does not.
  EXPECT_TRUE(SvgConverter::ConvertsSvgText(Mode::kRastrel));
  EXPECT_FALSE(SvgConverter::ConvertsSvgText(Mode::kRsvgConvert));
  // A failure keeps an existing output as it was.
  const fs::path kept = root_ / "kept.png";
  WriteText(kept, "old");
  // The empty ffmpeg path does not matter because PNG output comes straight from the library. The
  // render fails, and the old content must survive, so the output may not be truncated before
  // there is something to write.
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::ConvertSvgTextToImage("status=1", kept.string(), Mode::kRastrel, "",
                                                  std::nullopt, std::nullopt, nullptr, nullptr,
                                                  {});
            }),
            "rastrel could not parse the SVG.");
  EXPECT_EQ(ReadText(kept), "old");
  EXPECT_EQ(FailureOf([&] {
              SvgConverter::ConvertSvgTextToImage(svg, kept.string(), Mode::kRsvgConvert, "",
                                                  std::nullopt, std::nullopt, nullptr, nullptr,
                                                  {});
            }),
            "Converter RsvgConvert cannot draw SVG text without a file.");
}

TEST_F(ImageConversionTest, FfmpegErrorSuffix) {
  // Only the end of the text is kept, up to 2000 units. With 3000 times 'a' followed by 2000 times
  // 'b', exactly the 'b' part remains.
  std::string long_text(3000, 'a');
  long_text += std::string(2000, 'b');
  struct Case {
    const char* name;
    std::string stderr_text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"blank lines", "\n  \n\t\n", ""},
      {"trimmed", "  oops \n", "\nffmpeg stderr:\noops"},
      {"tail of 5000", long_text, "\nffmpeg stderr:\n" + std::string(2000, 'b')},
      // 1999 ASCII units after an emoji (two units) that straddles the cut.
      {"no half code point", "x\xF0\x9F\x98\x80" + std::string(1999, 'c'),
       "\nffmpeg stderr:\n" + std::string(1999, 'c')},
  };
  // In the emoji row the text has 1 + 2 + 1999 = 2002 units, so a cut at 2000 would fall between
  // the two halves of the emoji. It is dropped whole, leaving 1999 units.
  for (const auto& c : cases) {
    EXPECT_EQ(SvgConverter::FormatFfmpegError(c.stderr_text), c.expected) << c.name;
  }
}

TEST_F(ImageConversionTest, FfmpegExitMessages) {
  WriteTool("ffmpeg", "exit 1");
  EXPECT_EQ(
      FailureOf([&] { SvgConverter::RunFfmpeg((bin_ / "ffmpeg").string(), {}, nullptr, {}); }),
      std::string("ffmpeg exited with code 1. ") + kFfmpegHint);
  // Prints 50 numbers padded to 100 digits each, 5000 characters without a line break. The last
  // 2000 are the final 20 numbers, so the message ends with "049".
  WriteTool("ffmpeg",
            "i=0; while [ $i -lt 50 ]; do printf '%0100d' $i >&2; i=$((i+1)); done; exit 1");
  const std::string message =
      FailureOf([&] { SvgConverter::RunFfmpeg((bin_ / "ffmpeg").string(), {}, nullptr, {}); });
  const std::string marker = "\nffmpeg stderr:\n";
  const size_t at = message.find(marker);
  // Stops the test here if the marker is missing, since the length computed below would be
  // meaningless.
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(message.size() - at - marker.size(), 2000u);
  EXPECT_EQ(message.substr(message.size() - 3), "049");
}

TEST_F(ImageConversionTest, CancellationKillsTheToolsProcessGroup) {
  // The fake starts a long child and announces its process group, which is
  // its own pid (the runner makes every tool a group leader).
  testing::SubreaperScope subreaper;
  const fs::path started = root_ / "started";
  // The sleep is a child of the shell and lives in the same group, and `wait` keeps the shell
  // running beside it. Killing only the shell would leave the sleep behind, which the group check
  // at the end detects.
  WriteTool("rsvg-convert", "/bin/sleep 30 &\necho $$ > '" + started.string() + "'\nwait");
  WriteTool("ffmpeg", "/bin/sleep 30 &\necho $$ > '" + started.string() + "'\nwait");

  struct Route {
    const char* name;
    std::function<void(std::stop_token)> run;
  };
  const std::vector<Route> routes = {
      {"rsvg file",
       [&](std::stop_token stop) {
         SvgConverter::ConvertSvgToPngViaRsvg(svg_, (root_ / "o.png").string(), std::nullopt,
                                              std::nullopt, nullptr, stop);
       }},
      {"rsvg memory",
       [&](std::stop_token stop) {
         SvgConverter::RenderSvgToPng("<svg/>", Mode::kRsvgConvert, std::nullopt, std::nullopt,
                                      nullptr, stop);
       }},
      {"ffmpeg",
       [&](std::stop_token stop) {
         SvgConverter::RunFfmpeg((bin_ / "ffmpeg").string(), {"-y"}, nullptr, stop);
       }},
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    // The file of the previous route would otherwise satisfy the wait at once and supply the pid
    // of a group that is already gone.
    fs::remove(started);
    std::stop_source stop;
    auto done = std::async(std::launch::async, [&] { route.run(stop.get_token()); });
    ASSERT_TRUE(WaitForFile(started));
    const pid_t pgid = std::stoi(ReadText(started));
    // A negative pid addresses the whole group, and signal 0 only tests that it exists. Without
    // this check, a tool that had ended by itself would look like one that was killed.
    ASSERT_EQ(kill(-pgid, 0), 0) << "the tool should be running";
    stop.request_stop();
    EXPECT_THROW(done.get(), OperationCanceled);
    // The child sleeps for 30 seconds and the check waits for one, so a vanished group means that
    // it was killed and did not simply finish.
    EXPECT_TRUE(testing::GroupGoneWithinOneSecond(pgid));
  }
}

TEST_F(ImageConversionTest, ToolsReadNothingFromOurInput) {
  // Each fake records where its standard input comes from.
  const std::string record =
      "/usr/bin/readlink /proc/$$/fd/0 >> '" + (root_ / "stdin").string() + "'";
  // /proc/$$/fd/0 is the standard input of the script's own shell, which readlink resolves to the
  // file behind it.
  WriteTool("rsvg-convert", record + "\nexit 0");
  // Only an output path is written: the probes' last arguments are options.
  WriteTool("ffmpeg",
            record + "\nfor last; do :; done\ncase \"$last\" in /*) : > \"$last\";; esac\nexit 0");
  SvgConverter::ConvertSvgToPngViaRsvg(svg_, (root_ / "o.png").string(), std::nullopt, std::nullopt,
                                       nullptr, {});
  SvgConverter::RunFfmpeg((bin_ / "ffmpeg").string(), {"-y", (root_ / "out.gif").string()},
                          nullptr, {});
  // Takes no path, so the fake is found through PATH, which holds only bin/. This call and the
  // next one cover the probes, after the two conversions above.
  SvgConverter::CheckFfmpegSvgSupport();
  SvgConverter::DetectFfmpegVideoCodecs((bin_ / "ffmpeg").string());
  // One line for each of the four calls: each started its tool exactly once, with an empty input
  // instead of the one the test process has.
  EXPECT_EQ(testing::ReadLines(root_ / "stdin"),
            (Strings{"/dev/null", "/dev/null", "/dev/null", "/dev/null"}));
}

TEST_F(ImageConversionTest, ConsoleReporterWritesOneLine) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ConsoleProgressReporter reporter(fds[1]);
  reporter.Report("Converting SVG to PNG...");
  std::stop_source stop;
  stop.request_stop();
  // A token that is already stopped makes Report throw before it writes, so the message must be
  // absent from the pipe.
  EXPECT_THROW(reporter.Report("never written", stop.get_token()), OperationCanceled);
  // The write end has to be closed before reading, because read reports the end of the data only
  // when no writer is left; the loop below would otherwise block.
  close(fds[1]);
  std::string written;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) written.append(buffer, n);
  close(fds[0]);
  // The reporter adds the newline itself; the message was passed without one.
  EXPECT_EQ(written, "Converting SVG to PNG...\n");
}

}  // namespace
}  // namespace scrivette::convert
