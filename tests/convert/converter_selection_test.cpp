/*
 * Checks which converter is chosen for different sets of installed tools, and the exact message
 * when no choice is possible. A test fills bin/, optionally points the library search at the fake,
 * and asks SvgConverter to resolve, narrow or verify a mode. The answer, the text caught by a
 * private logger and the record of evaluated facts together show both the choice and the probes it
 * took. Facts are kept between calls, so a test that changes the installed tools after a probe
 * must call ResetForTesting before it asks again.
 */
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "common/errors.h"
#include "convert/svg_converter.h"
#include "convert_test_support.h"

namespace scrivette::convert {
namespace {

using testing::ConvertTest;
using Mode = SvgConverterMode;

// These messages are compared as whole strings, so a change of wording in the converter has to be
// repeated here.
constexpr const char* kNoConverter =
    "No SVG-to-PNG converter available. Install ffmpeg (with librsvg) and ensure it is on PATH, "
    "rsvg-convert ('librsvg2-bin' / 'brew install librsvg'), or build with the bundled rastrel "
    "native runtime.";
constexpr const char* kNoPreConversion =
    "ffmpeg cannot decode SVG (librsvg input device not enabled) and no fallback converter "
    "(rsvg-convert, bundled rastrel) is available. Install librsvg for ffmpeg, rsvg-convert "
    "('librsvg2-bin' on Debian/Ubuntu or 'librsvg' via Homebrew), or use a build with the "
    "bundled rastrel native runtime.";
constexpr const char* kNoInMemory =
    "In-memory video rendering requires rastrel or rsvg-convert. Install 'librsvg2-bin' "
    "(Debian/Ubuntu) or 'librsvg' (Homebrew).";
constexpr const char* kFfmpegRequired =
    "ffmpeg is required for the requested output format but was not found. Install ffmpeg and "
    "ensure it is on PATH.";

class ConverterSelectionTest : public ConvertTest {
 protected:
  void SetUp() override {
    ConvertTest::SetUp();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
    // "%v" prints the message alone, without time or level, so the log can be compared exactly;
    // each entry ends with a newline.
    sink->set_pattern("%v");
    logger_ = std::make_shared<spdlog::logger>("convert-test", sink);
    logger_->set_level(spdlog::level::debug);
  }

  // The invalid-operation message of `action`, or "" when it succeeds.
  template <typename F>
  std::string FailureOf(F action) {
    // Only InvalidOperationError is turned into text. An exception of an unrelated type leaves the
    // helper and fails the test.
    try {
      action();
    } catch (const InvalidOperationError& e) {
      return e.what();
    }
    return "";
  }

  // Must stay declared before logger_: members are destroyed in reverse order, and the sink held
  // by the logger writes to this stream.
  std::ostringstream log_text_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(ConverterSelectionTest, ModeNames) {
  EXPECT_EQ(SvgConverterModeName(Mode::kAuto), "Auto");
  EXPECT_EQ(SvgConverterModeName(Mode::kFfmpeg), "Ffmpeg");
  EXPECT_EQ(SvgConverterModeName(Mode::kRsvgConvert), "RsvgConvert");
  EXPECT_EQ(SvgConverterModeName(Mode::kRastrel), "Rastrel");
  // A value without a name is printed as its number.
  EXPECT_EQ(SvgConverterModeName(static_cast<Mode>(9)), "9");
}

TEST_F(ConverterSelectionTest, AutoPrefersTheLibraryAndProbesNothingElse) {
  UseFakeRastrel();
  WriteFfmpeg(true, "");
  WriteTool("rsvg-convert", "exit 0");
  EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kAuto, true, logger_.get()), Mode::kRastrel);
  const auto facts = SvgConverter::EvaluatedFactsForTesting();
  // The facts stay false although both tools are in bin/ and the caller's flag says that ffmpeg is
  // present: once the library is found, nothing else is looked up. The empty call log confirms it,
  // since the fake ffmpeg logs a call before doing anything else.
  EXPECT_FALSE(facts.ffmpeg_available);
  EXPECT_FALSE(facts.ffmpeg_supports_svg);
  EXPECT_FALSE(facts.rsvg_convert_available);
  EXPECT_TRUE(Calls("ffmpeg").empty());
  EXPECT_EQ(log_text_.str(), "Auto-selected bundled rastrel for SVG conversion.\n");
  // Unknown values choose automatically too.
  EXPECT_EQ(SvgConverter::ResolveConverter(static_cast<Mode>(42), false, nullptr), Mode::kRastrel);
}

TEST_F(ConverterSelectionTest, AutoWithoutTheLibrary) {
  // One row is one set of installed tools. The rows run from an ffmpeg that decodes SVG, through
  // rsvg-convert, to a plain ffmpeg as the last resort, which is chosen with a warning instead of
  // an error.
  struct Case {
    const char* name;
    bool ffmpeg;
    bool decodes_svg;
    bool rsvg;
    Mode expected;  // kAuto: fails
    const char* log;
    bool svg_probe_runs;
  };
  const std::vector<Case> cases = {
      {"svg ffmpeg", true, true, true, Mode::kFfmpeg,
       "Auto-selected ffmpeg (librsvg) for SVG conversion.\n", true},
      {"rsvg without ffmpeg", false, false, true, Mode::kRsvgConvert,
       "Auto-selected rsvg-convert for SVG conversion.\n", false},
      {"rsvg and a plain ffmpeg", true, false, true, Mode::kRsvgConvert,
       "Auto-selected rsvg-convert for SVG conversion.\n", true},
      {"plain ffmpeg only", true, false, false, Mode::kFfmpeg,
       "No SVG-capable fallback found; falling through to ffmpeg (will likely fail).\n", true},
      {"nothing", false, false, false, Mode::kAuto, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one fixture, so tools, logs, captured text and kept facts are all cleared.
    // Otherwise the rsvg-convert of an earlier row would still be found in "plain ffmpeg only".
    SvgConverter::ResetForTesting();
    std::filesystem::remove_all(bin_);
    std::filesystem::create_directories(bin_);
    std::filesystem::remove_all(log_);
    std::filesystem::create_directories(log_);
    log_text_.str("");
    if (c.ffmpeg) WriteFfmpeg(c.decodes_svg, "");
    if (c.rsvg) WriteTool("rsvg-convert", "exit 0");
    if (c.expected == Mode::kAuto) {
      // The flag claims ffmpeg is present while bin/ is empty, and the rows with ffmpeg pass false
      // below although it is installed. The automatic choice therefore has to go by its own lookup
      // and not by the caller's flag.
      EXPECT_EQ(FailureOf([&] { SvgConverter::ResolveConverter(Mode::kAuto, true, nullptr); }),
                kNoConverter);
    } else {
      EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kAuto, false, logger_.get()), c.expected);
      EXPECT_EQ(log_text_.str(), c.log);
    }
    // The fact tells whether the probe was evaluated, not what it found: "rsvg and a plain ffmpeg"
    // expects true though that ffmpeg cannot decode SVG. Without an ffmpeg there is nothing to
    // probe and it stays false.
    EXPECT_EQ(SvgConverter::EvaluatedFactsForTesting().ffmpeg_supports_svg, c.svg_probe_runs);
  }
}

TEST_F(ConverterSelectionTest, RequestedConverters) {
  // Nothing installed.
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolveConverter(Mode::kFfmpeg, false, nullptr); }),
            "--svg-converter ffmpeg was requested but ffmpeg is not installed or not on PATH. "
            "Install ffmpeg and ensure it is on PATH.");
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolveConverter(Mode::kRsvgConvert, true, nullptr); }),
            "--svg-converter rsvg-convert was requested but rsvg-convert is not installed "
            "(install 'librsvg2-bin' on Debian/Ubuntu or 'librsvg' via Homebrew).");
  // The caller's flag stands for ffmpeg's presence.
  EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kFfmpeg, true, logger_.get()), Mode::kFfmpeg);
  // bin/ is still empty, so no SVG support is found. A forced ffmpeg is nevertheless returned,
  // with a warning in the log rather than a failure.
  EXPECT_EQ(log_text_.str(), "ffmpeg forced but lacks librsvg; SVG input will likely fail.\n");

  // The library requested but missing fails even with both tools present.
  WriteFfmpeg(true, "");
  WriteTool("rsvg-convert", "exit 0");
  // The calls above have already recorded both tools as missing, so the new scripts count only
  // after a reset.
  SvgConverter::ResetForTesting();
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolveConverter(Mode::kRastrel, true, nullptr); }),
            "--svg-converter rastrel was requested but the bundled rastrel native library is not "
            "available.");
  EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kRsvgConvert, false, nullptr), Mode::kRsvgConvert);
  UseFakeRastrel();
  // The failed request above looked for the library before its directory was set, so that result
  // has to be forgotten too.
  SvgConverter::ResetForTesting();
  EXPECT_EQ(SvgConverter::ResolveConverter(Mode::kRastrel, false, nullptr), Mode::kRastrel);
}

TEST_F(ConverterSelectionTest, NarrowingForFilesAndMemory) {
  // Modes other than ffmpeg pass unchanged without reading any fact.
  for (Mode mode : {Mode::kAuto, Mode::kRsvgConvert, Mode::kRastrel}) {
    EXPECT_EQ(SvgConverter::ResolvePreConversionConverter(mode), mode);
    EXPECT_EQ(SvgConverter::ResolveInMemoryPngConverter(mode), mode);
  }
  const auto facts = SvgConverter::EvaluatedFactsForTesting();
  EXPECT_FALSE(facts.ffmpeg_supports_svg || facts.rastrel_available ||
               facts.rsvg_convert_available);

  // A plain ffmpeg: no file route, no memory route.
  WriteFfmpeg(false, "");
  // Both checks run on the same kept facts: the SVG probe says no, and neither the library nor
  // rsvg-convert is there to take over. The two routes differ only in the message.
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolvePreConversionConverter(Mode::kFfmpeg); }),
            kNoPreConversion);
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolveInMemoryPngConverter(Mode::kFfmpeg); }),
            kNoInMemory);

  // rsvg-convert added.
  SvgConverter::ResetForTesting();
  WriteTool("rsvg-convert", "exit 0");
  EXPECT_EQ(SvgConverter::ResolvePreConversionConverter(Mode::kFfmpeg), Mode::kRsvgConvert);
  EXPECT_EQ(SvgConverter::ResolveInMemoryPngConverter(Mode::kFfmpeg), Mode::kRsvgConvert);

  // The library comes before rsvg-convert.
  SvgConverter::ResetForTesting();
  // rsvg-convert is still in bin/, so getting the library here shows the order of the fallbacks
  // and not just what is available.
  UseFakeRastrel();
  EXPECT_EQ(SvgConverter::ResolvePreConversionConverter(Mode::kFfmpeg), Mode::kRastrel);
  EXPECT_EQ(SvgConverter::ResolveInMemoryPngConverter(Mode::kFfmpeg), Mode::kRastrel);

  // An SVG-decoding ffmpeg keeps the file route but never the memory route.
  SvgConverter::ResetForTesting();
  // Replaces the plain ffmpeg script. The library and rsvg-convert both remain, which is why the
  // memory route below still has somewhere to go.
  WriteFfmpeg(true, "");
  EXPECT_EQ(SvgConverter::ResolvePreConversionConverter(Mode::kFfmpeg), Mode::kFfmpeg);
  EXPECT_EQ(SvgConverter::ResolveInMemoryPngConverter(Mode::kFfmpeg), Mode::kRastrel);
}

TEST_F(ConverterSelectionTest, PipelineCheckBeforeRecording) {
  // Only rsvg-convert: PNG passes, a format that needs ffmpeg does not.
  WriteTool("rsvg-convert", "exit 0");
  EXPECT_NO_THROW(SvgConverter::VerifyConversionPipeline(Mode::kAuto, false, nullptr));
  // The second argument says that the output format needs ffmpeg. Nothing was installed since the
  // last call, so the kept facts still hold and no reset is needed.
  EXPECT_EQ(FailureOf([] { SvgConverter::VerifyConversionPipeline(Mode::kAuto, true, nullptr); }),
            kFfmpegRequired);

  // A plain ffmpeg and nothing else: the automatic choice falls through to
  // ffmpeg and the file route then fails.
  SvgConverter::ResetForTesting();
  // The tool from the first part has to go, or the file route would fall back to it and the check
  // would pass.
  std::filesystem::remove(bin_ / "rsvg-convert");
  WriteFfmpeg(false, "");
  EXPECT_EQ(FailureOf([] { SvgConverter::VerifyConversionPipeline(Mode::kAuto, true, nullptr); }),
            kNoPreConversion);

  // An SVG-decoding ffmpeg alone passes the check (the in-memory route is
  // not part of it) and fails later, at the video.
  SvgConverter::ResetForTesting();
  WriteFfmpeg(true, "");
  EXPECT_NO_THROW(SvgConverter::VerifyConversionPipeline(Mode::kAuto, true, nullptr));
  // Narrowing for memory gives up ffmpeg even when it decodes SVG, and with neither the library
  // nor rsvg-convert present nothing is left to choose.
  EXPECT_EQ(FailureOf([] { SvgConverter::ResolveInMemoryPngConverter(Mode::kFfmpeg); }),
            kNoInMemory);
}

}  // namespace
}  // namespace scrivette::convert
