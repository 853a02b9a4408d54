// Whole documents compared as text with reference files. Each case is a
// small input fed through the emulator; set SCRIVETTE_UPDATE_GOLDENS=1 to
// rewrite the references after a deliberate change (and review the diff).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "svg/animated_svg_renderer.h"
#include "svg/svg_renderer.h"
#include "svg/test_support.h"

namespace scrivette {
namespace {

using svg_test::CheckWellFormedAndRenders;
using svg_test::Options;
using svg_test::Recording;

struct GoldenCase {
  const char* name;
  int width, height;
  std::vector<std::pair<double, std::string>> events;
  std::function<void(SvgRenderOptions&)> configure;
  bool animated = false;
};

std::vector<GoldenCase> Cases() {
  return {
      // The 840 x 432 default document of a 100 x 24 screen.
      {"default_100x24", 100, 24, {{0, "$ echo hi\r\nhi\r\n$ "}}, [](SvgRenderOptions&) {}},
      // SizeWidth 420 alone: 420 x 216, viewBox unchanged.
      {"size_width_420", 100, 24, {{0, "hi"}}, [](SvgRenderOptions& o) { o.size_width = 420; }},
      // 1000 x 432: scale 1, letterboxed, viewBox -80 0 1000 432.
      {"size_1000x432", 100, 24, {{0, "hi"}},
       [](SvgRenderOptions& o) {
         o.size_width = 1000;
         o.size_height = 432;
         o.background = std::vector<std::string>{"#202020", "#404040"};
       }},
      // Box drawing: one merged path; blocks merged along the row.
      {"box_and_blocks", 12, 4,
       {{0, "┌──┐ ╭╮\r\n│ab│ ╰╯\r\n└──┘ ▀▀▄\r\n\x1b[1m━━\x1b[0m░═"}},
       [](SvgRenderOptions&) {}},
      // Colours, attributes, hyperlinks, wide characters, cursor, header.
      {"styles_header_cursor", 24, 3,
       {{0, "\x1b[1;31mbold\x1b[0m \x1b[3;4;58;2;0;255;0mit\x1b[0m \x1b[7mrev\x1b[0m "
            "\x1b[5mbl\x1b[0m\r\n漢字 \x1b]8;;https://x.example/a?b&c\x1b\\link\x1b]8;;\x1b\\ "
            "\x1b[44m  \x1b[0m<&>"}},
       [](SvgRenderOptions& o) {
         o.command_header = "$ demo --flag";
         o.render_cursor = true;
         o.padding = 4;
         o.opacity = 0.8;
       }},
      // Literal mask over two colours; crop in characters and pixels.
      {"mask_and_crop", 20, 4, {{0, "top\r\nxxa\x1b[32mbc\x1b[0mxx\r\nbottom\r\nlast"}},
       [](SvgRenderOptions& o) {
         o.mask_patterns = std::vector<std::string>{"abc"};
         o.crop = CropOptions::Parse("1ch", "2px", "text:bottom", "1ch");
       }},
      // Animated: typing at a prompt (patches), fade and loop.
      {"animated_typing", 30, 3,
       {{0, "$ "}, {0.5, "l"}, {0.75, "s"}, {1.0, "\r\na  b\r\n$ "}},
       [](SvgRenderOptions& o) {
         o.video_fade_out = 1;
         o.loop = true;
       },
       true},
  };
}

std::filesystem::path GoldenPath(const char* name) {
  return std::filesystem::path(SCRIVETTE_TEST_DATA) / "svg" / "golden" /
         (std::string(name) + ".svg");
}

TEST(GoldenTest, DocumentsMatchTheirReferences) {
  const bool update = std::getenv("SCRIVETTE_UPDATE_GOLDENS") != nullptr;
  for (const GoldenCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    RecordingSession rec = Recording(c.width, c.height, c.events);
    SvgRenderOptions o = Options();
    c.configure(o);
    std::string svg = c.animated ? AnimatedSvgRenderer::Render(rec, o)
                                 : SvgRenderer::Render(rec, o);
    EXPECT_EQ(CheckWellFormedAndRenders(svg), "");
    // The streamed form is the same text.
    std::ostringstream streamed;
    if (c.animated) {
      AnimatedSvgRenderer::Write(streamed, rec, o);
    } else {
      SvgRenderer::Write(streamed, rec, o);
    }
    EXPECT_EQ(streamed.str(), svg);

    std::filesystem::path path = GoldenPath(c.name);
    if (update) {
      std::ofstream(path, std::ios::binary) << svg;
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing reference " << path
                    << " (run with SCRIVETTE_UPDATE_GOLDENS=1)";
    std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (svg != expected) {
      std::ofstream(path.string() + ".actual", std::ios::binary) << svg;
      ADD_FAILURE() << "differs from " << path << "; actual written next to it";
    }
  }
}

}  // namespace
}  // namespace scrivette
