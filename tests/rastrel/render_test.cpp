// The C interface as the program sees it, on a static copy of the library.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "rastrel/font_database.h"
#include "rastrel/pixel_size.h"
#include "rastrel/png_encoder.h"
#include "rastrel/render.h"
#include "rastrel/render_test_support.h"
#include "rastrel/scrivette_rastrel.h"

namespace scrivette::rastrel {
namespace {

using testing::RenderOutcome;

// Goes through the exported C functions for both rendering and freeing. The default of 0 for a
// side means it was not requested.
RenderOutcome Render(std::string_view svg, std::int32_t width = 0, std::int32_t height = 0) {
  return testing::RenderWith(scv_rastrel_render_png, scv_rastrel_free_buffer, svg, width,
                             height);
}

// Attributes and body go in unescaped, so callers must pass well-formed XML, except where a test
// wants the document refused.
std::string Document(const std::string& attributes, const std::string& body = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + attributes + ">" + body + "</svg>";
}

TEST(PixelSizeTest, FollowsTheSizeRules) {
  struct Case {
    const char* name;
    std::int32_t width, height;
    float doc_width, doc_height;
    PixelSize expected;
  };
  // The missing side is derived first, then both sides are clamped by one factor, then truncated
  // and raised to at least 1. Width 20000 on a 2:1 document derives 10000; the factor 16384/20000
  // gives 16384 x 8192. For 99999 x 33333 the height comes to 5461.3 and ends as 5461. Width 10 on
  // 1000 x 1 derives 0.01, which becomes 1.
  const Case cases[] = {
      {"document size truncated, not rounded", 0, 0, 200.7f, 100.2f, {200, 100}},
      {"negative request means not given", -5, -1, 200.7f, 100.2f, {200, 100}},
      {"width only keeps the aspect", 50, 0, 200, 100, {50, 25}},
      {"height only keeps the aspect", -1, 30, 200, 100, {60, 30}},
      {"both given ignore the aspect", 100, 100, 200, 100, {100, 100}},
      {"derived side below one pixel becomes one", 10, 0, 1000, 1, {10, 1}},
      // A side above the limit reduces both by one factor: the drawing
      // keeps its aspect instead of being squeezed.
      {"clamp keeps the document aspect", 20000, 0, 2, 1, {16384, 8192}},
      {"clamp keeps the aspect of a derived side", 0, 20000, 1, 2, {8192, 16384}},
      {"clamp keeps the requested aspect", 99999, 33333, 1, 1, {16384, 5461}},
      {"tiny document becomes one pixel", 0, 0, 0.4f, 0.9f, {1, 1}},
      {"huge document keeps its aspect", 0, 0, 1e30f, 5e29f, {16384, 8192}},
      {"derived side overflowing float clamps", 1, 0, 1e-30f, 1e30f, {1, 16384}},
      {"largest requests clamp", 2147483647, 2147483647, 10, 10, {16384, 16384}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComputePixelSize(c.width, c.height, c.doc_width, c.doc_height), c.expected)
        << c.name;
  }
}

TEST(PixelSizeTest, TruncationSaturatesLikeAFloatToUnsignedCast) {
  struct Case {
    float value;
    std::uint32_t expected;
  };
  // Negative values and NaN give 0, and values from 2^32 up give the largest 32-bit number. A
  // plain C++ cast is undefined for these inputs, so the function has to settle them itself.
  const Case cases[] = {
      {0.99f, 0},           {-3.5f, 0},
      {std::nanf(""), 0},   {1.99f, 1},
      {4294967040.0f, 4294967040u},  // largest float below 2^32
      {4294967296.0f, 4294967295u},  {1e30f, 4294967295u},
      {-1e30f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SaturatingTruncate(c.value), c.expected) << c.value;
  }
}

TEST(DocumentSizeTest, ComesFromSizeThenViewBoxThenDefault) {
  struct Case {
    const char* name;
    std::optional<RootLength> width, height;
    std::optional<ViewBox> view_box;
    std::optional<DocumentSize> expected;
  };
  const RootLength full{1.0, LengthUnit::kPercent};
  // Percentages count as a missing side. A single absolute side takes the other from the view box,
  // so 80 px with a 40 x 20 box gives 80 * 20 / 40 = 40; without a box the missing side is 100. An
  // ex is half an em, so at size 12 two em are 24 and two ex are 12. A zero side, or one too large
  // for a float, gives no size at all.
  const Case cases[] = {
      {"absolute sides", RootLength{200.7, LengthUnit::kPx}, RootLength{100.2, LengthUnit::kPx},
       ViewBox{10, 10}, DocumentSize{200.7f, 100.2f}},
      {"inches at 96 dpi", RootLength{1, LengthUnit::kIn}, RootLength{0.5, LengthUnit::kIn},
       std::nullopt, DocumentSize{96, 48}},
      {"points and picas", RootLength{72, LengthUnit::kPt}, RootLength{1, LengthUnit::kPc},
       std::nullopt, DocumentSize{96, 16}},
      {"em and ex at 12", RootLength{2, LengthUnit::kEm}, RootLength{2, LengthUnit::kEx},
       std::nullopt, DocumentSize{24, 12}},
      {"view box alone", std::nullopt, std::nullopt, ViewBox{40, 20}, DocumentSize{40, 20}},
      {"percentages fall to the view box", full, full, ViewBox{40, 20}, DocumentSize{40, 20}},
      {"width with the view box aspect", RootLength{80, LengthUnit::kPx}, std::nullopt,
       ViewBox{40, 20}, DocumentSize{80, 40}},
      {"height with the view box aspect", std::nullopt, RootLength{10, LengthUnit::kPx},
       ViewBox{40, 20}, DocumentSize{20, 10}},
      {"nothing gives 100 by 100", std::nullopt, std::nullopt, std::nullopt,
       DocumentSize{100, 100}},
      {"one side without a view box", RootLength{30, LengthUnit::kPx}, full, std::nullopt,
       DocumentSize{30, 100}},
      {"zero width is no document", RootLength{0, LengthUnit::kPx},
       RootLength{10, LengthUnit::kPx}, std::nullopt, std::nullopt},
      {"side beyond float is no document", RootLength{1e300, LengthUnit::kPx},
       RootLength{10, LengthUnit::kPx}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto size = ResolveDocumentSize(c.width, c.height, c.view_box);
    // Stops the test when just one of the two is empty, so the reads below never go through an
    // empty optional. When both are empty there is nothing more to compare.
    ASSERT_EQ(size.has_value(), c.expected.has_value()) << c.name;
    if (size) {
      EXPECT_FLOAT_EQ(size->width, c.expected->width) << c.name;
      EXPECT_FLOAT_EQ(size->height, c.expected->height) << c.name;
    }
  }
}

TEST(RenderTest, OutputSizeFollowsDocumentAndRequest) {
  struct Case {
    const char* name;
    std::string svg;
    std::int32_t width, height;
    std::uint32_t expected_width, expected_height;
  };
  const std::string doc_200x100 = Document("width=\"200\" height=\"100\"");
  // The same size rules, now read back from the header of the finished PNG. The wide request shows
  // why truncation comes last: 20000 / 2048 is 9.77 rows, and 9.77 * 16384 / 20000 is 8.
  // Truncating to 9 before the clamp would end at 7.
  const Case cases[] = {
      {"fractional size truncates", Document("width=\"200.7\" height=\"100.2\""), 0, 0, 200,
       100},
      {"zero and negative mean not given", Document("width=\"200.7\" height=\"100.2\""), -3, 0,
       200, 100},
      {"width only", doc_200x100, 50, 0, 50, 25},
      {"height only", doc_200x100, -1, 30, 60, 30},
      {"both given squeeze", doc_200x100, 100, 100, 100, 100},
      {"no size and no view box", Document(""), 0, 0, 100, 100},
      {"inches", Document("width=\"1in\" height=\"0.5in\""), 0, 0, 96, 48},
      {"view box only", Document("viewBox=\"0 0 40 20\""), 0, 0, 40, 20},
      {"thin document, derived side floors to one", Document("width=\"1000\" height=\"1\""), 10,
       0, 10, 1},
      {"wide request keeps the aspect", Document("width=\"2048\" height=\"1\""), 20000, 0,
       16384, 8},
  };
  for (const Case& c : cases) {
    const RenderOutcome out = Render(c.svg, c.width, c.height);
    ASSERT_EQ(out.status, 0) << c.name;
    ASSERT_TRUE(out.decoded) << c.name;
    EXPECT_EQ(out.image.width, c.expected_width) << c.name;
    EXPECT_EQ(out.image.height, c.expected_height) << c.name;
  }
}

TEST(RenderTest, RefusedInputLeavesTheOutParametersAlone) {
  std::string gzipped(256, '\0');
  {
    const std::string svg = Document("width=\"10\" height=\"10\"");
    z_stream z{};
    // Adding 16 to the window bits of 15 makes zlib write a gzip wrapper instead of its own
    // header.
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(svg.data()));
    z.avail_in = static_cast<uInt>(svg.size());
    z.next_out = reinterpret_cast<Bytef*>(gzipped.data());
    z.avail_out = static_cast<uInt>(gzipped.size());
    // Z_STREAM_END means the whole stream fitted into the 256 bytes. A document too long for the
    // buffer would fail here instead of leaving a cut-off gzip stream to test with.
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // Drops the unused zero bytes, so the case below holds the gzip stream and nothing after it.
    gzipped.resize(z.total_out);
    deflateEnd(&z);
    // The control for the gzip case: since the plain text renders, the refusal below comes from
    // the compression and not from the document.
    ASSERT_EQ(Render(svg).status, 0) << "the same document uncompressed renders";
  }
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t status;
  };
  // The byte sequences each break UTF-8 in their own way: 80 has no lead byte, C0 AF spells a
  // slash in two bytes where one is enough, ED A0 80 is the surrogate U+D800, and E2 82 lacks its
  // third byte. The remaining cases are valid UTF-8 and must fail later, while parsing or sizing,
  // with the same status 1.
  const Case cases[] = {
      {"gzip-compressed document", gzipped, 1},
      {"lone continuation byte", Document("width=\"10\" height=\"10\"", "<text>\x80</text>"), 1},
      {"overlong encoding", Document("width=\"10\" height=\"10\"", "<text>\xC0\xAF</text>"), 1},
      {"encoded surrogate", Document("width=\"10\" height=\"10\"", "<text>\xED\xA0\x80</text>"),
       1},
      {"truncated sequence at the end", Document("width=\"10\" height=\"10\"") + "\xE2\x82", 1},
      {"empty text", "", 1},
      {"not XML", "hello, world", 1},
      {"XML but not SVG", "<html><body>hi</body></html>", 1},
      {"unclosed element", "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect", 1},
      {"zero-sized document", Document("width=\"0\" height=\"10\""), 1},
  };
  for (const Case& c : cases) {
    // A made-up address that is compared but never dereferenced. Starting from non-null and from
    // 77 lets the checks tell untouched parameters from ones that were reset to null and 0.
    auto* const sentinel = reinterpret_cast<std::uint8_t*>(0x1234);
    std::uint8_t* block = sentinel;
    std::size_t length = 77;
    EXPECT_EQ(scv_rastrel_render_png(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                     c.bytes.size(), 0, 0, &block, &length),
              c.status)
        << c.name;
    EXPECT_EQ(block, sentinel) << c.name;
    EXPECT_EQ(length, 77u) << c.name;
  }
}

TEST(RenderTest, DocumentThatTripsTheDrawingLimitsIsRefused) {
  // Eleven levels of ten <use> each would draw 10^11 rectangles; the parser
  // gives up while drawing, and that is a refused document, not a crash.
  std::string defs = "<rect id=\"l0\" width=\"1\" height=\"1\"/>";
  // Each group refers ten times to the level below, so l1 stands for 10 rectangles, l2 for 100 and
  // l11 for 10^11, while the text holds just 110 <use> elements inside the groups.
  for (int level = 1; level <= 11; ++level) {
    defs += "<g id=\"l" + std::to_string(level) + "\">";
    for (int i = 0; i < 10; ++i) defs += "<use xlink:href=\"#l" + std::to_string(level - 1) + "\"/>";
    defs += "</g>";
  }
  const RenderOutcome out = Render(Document(
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"10\" height=\"10\"",
      "<defs>" + defs + "</defs><use xlink:href=\"#l11\"/>"));
  EXPECT_EQ(out.status, 1);
}

TEST(RenderTest, NullArgumentsReturnThreeBeforeAnythingElse) {
  // Invalid UTF-8 as well, to show the null check comes first.
  const std::uint8_t bad[] = {0xFF, 0xFE};
  std::uint8_t* block = nullptr;
  std::size_t length = 5;
  // Each call has exactly one null pointer. The second and third also carry the bad bytes, which
  // would give status 1 if the text were looked at first.
  EXPECT_EQ(scv_rastrel_render_png(nullptr, 10, 0, 0, &block, &length), 3);
  EXPECT_EQ(scv_rastrel_render_png(bad, sizeof(bad), 0, 0, nullptr, &length), 3);
  EXPECT_EQ(scv_rastrel_render_png(bad, sizeof(bad), 0, 0, &block, nullptr), 3);
  EXPECT_EQ(block, nullptr);
  EXPECT_EQ(length, 5u);
}

TEST(RenderTest, NothingDrawnIsTransparentBlack) {
  const RenderOutcome out = Render(Document("width=\"7\" height=\"5\""));
  ASSERT_TRUE(out.decoded);
  // Comparing whole vectors checks the size as well: 7 x 5 pixels of four bytes must give exactly
  // 140 zeros.
  EXPECT_EQ(out.image.rgba, std::vector<std::uint8_t>(7 * 5 * 4, 0));
}

TEST(RenderTest, ARasterReadiedAheadDrawsTheSame) {
  // A render takes the raster readied ahead when it fits; a later render
  // finds it gone and maps its own; a larger one never takes it. Each must
  // start from transparent black.
  struct Case {
    const char* name;
    std::string svg;
  };
  const Case cases[] = {
      {"fits the readied raster",
       Document("width=\"600\" height=\"400\"",
                "<rect x=\"10\" y=\"10\" width=\"50\" height=\"30\" fill=\"#c03\"/>")},
      {"larger than the readied raster",
       Document("width=\"1400\" height=\"900\"",
                "<rect x=\"700\" y=\"500\" width=\"50\" height=\"30\" fill=\"#0c3\"/>")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference is drawn before ReadySpareRaster is called for this case. The later renders
    // are compared with it as encoded bytes, so this also needs the encoder to give the same
    // output for the same pixels.
    const RenderOutcome alone = Render(c.svg);
    ASSERT_TRUE(alone.decoded);
    ReadySpareRaster();
    const RenderOutcome first = Render(c.svg);
    const RenderOutcome second = Render(c.svg);
    EXPECT_EQ(first.png, alone.png);
    EXPECT_EQ(second.png, alone.png);
  }
  // The larger case leaves its readied raster unused, so this small render may be the one that
  // takes it. A blank document would show any pixel left behind by an earlier drawing.
  const RenderOutcome empty = Render(Document("width=\"300\" height=\"200\""));
  ASSERT_TRUE(empty.decoded);
  EXPECT_EQ(empty.image.rgba, std::vector<std::uint8_t>(300 * 200 * 4, 0));
}

TEST(RenderTest, TranslucentFillComesOutAsStraightAlpha) {
  // Premultiplied in the raster this is (64, 32, 0, 128).
  const RenderOutcome out = Render(Document(
      "width=\"4\" height=\"4\"",
      "<rect width=\"4\" height=\"4\" fill=\"rgb(128,64,0)\" fill-opacity=\"0.5\"/>"));
  ASSERT_TRUE(out.decoded);
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      // Half opacity is 127.5, stored as 128. Red 128 * 128 / 255 gives 64 in the raster, and 64 *
      // 255 / 128 = 127.5 rounds back to 128; green goes from 64 to 32 and back to 64. Output left
      // premultiplied would show 64 and 32 here.
      EXPECT_EQ(out.image.Pixel(x, y), (std::array<std::uint8_t, 4>{128, 64, 0, 128}))
          << x << "," << y;
    }
  }
}

TEST(RenderTest, OtherAspectStretchesInsteadOfLetterboxing) {
  // Left half red, right half blue; drawn into a square, each half takes
  // half the square and nothing is left transparent.
  const RenderOutcome out =
      Render(Document("width=\"200\" height=\"100\"",
                      "<rect width=\"100\" height=\"100\" fill=\"#ff0000\"/>"
                      "<rect x=\"100\" width=\"100\" height=\"100\" fill=\"#0000ff\"/>"),
             100, 100);
  ASSERT_TRUE(out.decoded);
  using Rgba = std::array<std::uint8_t, 4>;
  // Keeping the aspect would give a 100 x 50 drawing with 25 empty rows above and below, so rows 0
  // and 99 are the ones that would expose it. The colours meet at x = 50; columns 48 and 51 stay
  // clear of that edge, where smoothing could mix them.
  for (const std::uint32_t y : {0u, 50u, 99u}) {
    EXPECT_EQ(out.image.Pixel(0, y), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(out.image.Pixel(48, y), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(out.image.Pixel(51, y), (Rgba{0, 0, 255, 255}));
    EXPECT_EQ(out.image.Pixel(99, y), (Rgba{0, 0, 255, 255}));
  }
}

TEST(RenderTest, ScalesTheDrawingWithTheRequestedSize) {
  // A 10 x 10 document with a square in its top-left quarter, drawn at 40.
  const RenderOutcome out = Render(
      Document("width=\"10\" height=\"10\"", "<rect width=\"5\" height=\"5\" fill=\"#00ff00\"/>"),
      40, 0);
  ASSERT_TRUE(out.decoded);
  ASSERT_EQ(out.image.width, 40u);
  // The scale is 40 / 10 = 4, so the square covers pixels 0 to 19 in both directions. The probes
  // sit just inside and just past the edge at 20; (19, 21) is within its columns but below it.
  EXPECT_EQ(out.image.Pixel(19, 19)[3], 255);
  EXPECT_EQ(out.image.Pixel(21, 21)[3], 0);
  EXPECT_EQ(out.image.Pixel(19, 21)[3], 0);
}

// Counts pixels whose alpha is not zero, so half-covered glyph edges count too, not just fully
// opaque ones. It reads every fourth byte from index 3 and therefore needs four bytes per pixel.
std::size_t OpaquePixelsIn(const testing::DecodedPng& image) {
  std::size_t count = 0;
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) count += image.rgba[i] != 0;
  return count;
}

TEST(RenderTest, TextIsDrawnWithTheSystemFonts) {
  struct Case {
    const char* name;
    const char* text_attributes;
  };
  const Case cases[] = {
      {"default family and size", ""},
      {"generic monospace", "font-family=\"monospace\" font-size=\"16\""},
      {"generic serif", "font-family=\"serif\" font-size=\"16\""},
      {"unknown family falls back", "font-family=\"No Such Face\" font-size=\"16\""},
  };
  for (const Case& c : cases) {
    const RenderOutcome out = Render(Document(
        "width=\"160\" height=\"30\"",
        std::string("<text x=\"2\" y=\"20\" ") + c.text_attributes + ">Hello, world</text>"));
    ASSERT_TRUE(out.decoded) << c.name;
    // Twelve glyphs cover a good part of the strip, and nothing lands
    // outside the band around the base line.
    EXPECT_GT(OpaquePixelsIn(out.image), 100u) << c.name;
    // Row 29 is the last of the strip, nine pixels below the base line at y = 20, which is further
    // than the comma reaches down at these sizes.
    for (std::uint32_t x = 0; x < out.image.width; ++x) {
      EXPECT_EQ(out.image.Pixel(x, 29)[3], 0) << c.name << " x=" << x;
    }
  }
}

TEST(RenderTest, DefaultFamilyIsTimesNewRoman) {
  auto text = [](const char* attributes) {
    return Render(Document("width=\"200\" height=\"40\"",
                           std::string("<text x=\"2\" y=\"30\" font-size=\"20\" ") +
                               attributes + ">Quartz glyphs</text>"))
        .png;
  };
  const std::vector<std::uint8_t> by_default = text("");
  // Without this, two failed renders would both give empty bytes and compare as equal below.
  ASSERT_FALSE(by_default.empty());
  EXPECT_EQ(by_default, text("font-family=\"Times New Roman\""));
  // Shows that the family has an effect at all; if it were ignored, the comparison above would
  // pass for the wrong reason.
  EXPECT_NE(by_default, text("font-family=\"monospace\""));
}

TEST(RenderTest, DefaultFontSizeIsTwelve) {
  // With the size left out, glyph height matches an explicit 12 and differs
  // from an explicit 24.
  auto ink_rows = [](const char* size_attribute) {
    const RenderOutcome out = Render(Document(
        "width=\"200\" height=\"60\"",
        std::string("<text x=\"2\" y=\"40\" ") + size_attribute + ">HHHH</text>"));
    std::uint32_t rows = 0;
    for (std::uint32_t y = 0; y < out.image.height; ++y) {
      for (std::uint32_t x = 0; x < out.image.width; ++x) {
        if (out.image.Pixel(x, y)[3] != 0) {
          ++rows;
          break;
        }
      }
    }
    return rows;
  };
  const std::uint32_t default_rows = ink_rows("");
  EXPECT_EQ(default_rows, ink_rows("font-size=\"12\""));
  EXPECT_LT(default_rows, ink_rows("font-size=\"24\""));
}

// Writes exactly eight pixels whatever the row, so it fits only images 8 wide, like the one
// encoded below. Full alpha makes the colour the same in premultiplied and straight form, so it
// can be compared exactly after drawing.
class SolidRows : public RowSource {
 public:
  void FillRow(std::uint32_t, std::uint8_t* rgba) override {
    for (int x = 0; x < 8; ++x) std::memcpy(rgba + x * 4, "\x10\x20\x30\xff", 4);
  }
};

// Packs three bytes into 24 bits and writes them as four 6-bit digits. Missing bytes at the end
// count as zero and their digits become '='. The single byte 4D gives the indices 19 and 16, so
// the result is "TQ=="; empty input gives an empty string.
std::string Base64(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) |
                            (i + 1 < bytes.size() ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                            (i + 2 < bytes.size() ? std::uint32_t{bytes[i + 2]} : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

TEST(RenderTest, OnlyEmbeddedImagesAreLoaded) {
  // There is no resource directory: an image in a file is not read, the
  // same image as a data URL is drawn.
  SolidRows rows;
  PngBuffer png;
  ASSERT_EQ(EncodePng(8, 8, rows, &png), EncodeResult::kOk);
  // The process id keeps test processes that run at the same time from writing to, or removing,
  // each other's file.
  const std::string path = ::testing::TempDir() + "rastrel_image_" +
                           std::to_string(::getpid()) + ".png";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(png.data(), 1, png.size(), file);
    std::fclose(file);
  }
  const std::string attributes =
      "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"8\" height=\"8\"";
  // Tries the URL form and the bare path. The image has to be skipped without failing the
  // document, so the render must still decode, with no visible pixel.
  for (const std::string& href : {"file://" + path, path}) {
    const RenderOutcome out = Render(Document(
        attributes, "<image width=\"8\" height=\"8\" xlink:href=\"" + href + "\"/>"));
    ASSERT_TRUE(out.decoded) << href;
    EXPECT_EQ(OpaquePixelsIn(out.image), 0u) << href;
  }
  // Removed only after both renders: with the file gone earlier, the image would be missing for a
  // reason that proves nothing.
  std::remove(path.c_str());
  // The control: the same PNG bytes, embedded, do get drawn, so the blank results above are not
  // caused by an unreadable image.
  const RenderOutcome embedded = Render(Document(
      attributes, "<image width=\"8\" height=\"8\" xlink:href=\"data:image/png;base64," +
                      Base64(png.bytes()) + "\"/>"));
  ASSERT_TRUE(embedded.decoded);
  EXPECT_EQ(embedded.image.Pixel(4, 4), (std::array<std::uint8_t, 4>{0x10, 0x20, 0x30, 0xff}));
}

TEST(VersionTest, ReportsTheStaticText) {
  // Without a place for the length the function returns null, not a text whose size the caller
  // cannot know.
  EXPECT_EQ(scv_rastrel_version(nullptr), nullptr);
  std::size_t length = 0;
  const std::uint8_t* first = scv_rastrel_version(&length);
  ASSERT_EQ(length, 6u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(first), length), "0.49.0");
  std::size_t again = 0;
  // The same pointer on a second call shows that no new copy is made for each caller. The length
  // of 6 leaves out any terminator.
  EXPECT_EQ(scv_rastrel_version(&again), first);
  EXPECT_EQ(again, 6u);
}

TEST(FreeBufferTest, NullOrEmptyDoesNothing) {
  // A null pointer is ignored even with a length of 10, and a length of 0 is enough to leave a
  // real pointer alone.
  scv_rastrel_free_buffer(nullptr, 0);
  scv_rastrel_free_buffer(nullptr, 10);
  std::uint8_t on_stack[4] = {1, 2, 3, 4};
  scv_rastrel_free_buffer(on_stack, 0);  // would crash if it were freed
  EXPECT_EQ(on_stack[0], 1);
}

TEST(FontDatabaseTest, WarmUpBuildsOnceAndReturnsZero) {
  EXPECT_EQ(scv_rastrel_warm_system_fonts(), 0);
  EXPECT_EQ(scv_rastrel_warm_system_fonts(), 0);
  ASSERT_NE(Render(Document("width=\"2\" height=\"2\"")).status, -1);
  // The count covers the whole process: two warm-ups and a render, along with any tests that ran
  // earlier, must share one build.
  EXPECT_EQ(SharedFontDatabaseBuildCount(), 1);
  EXPECT_EQ(SharedFontDatabase(), SharedFontDatabase());
  // The shared database is also fontconfig's current configuration, so code that asks fontconfig
  // for its default works on the same fonts.
  EXPECT_EQ(FcConfigGetCurrent(), SharedFontDatabase());
}

TEST(FontDatabaseTest, GenericFamiliesResolveToTheirFacesFirst) {
  FcConfig* config = SharedFontDatabase();
  ASSERT_NE(config, nullptr);
  for (const GenericFamily& family : kGenericFamilies) {
    FcPattern* pattern = FcPatternCreate();
    // fontconfig copies the string into the pattern, so the temporary std::string only has to last
    // for this call.
    FcPatternAddString(pattern, FC_FAMILY,
                       reinterpret_cast<const FcChar8*>(std::string(family.generic).c_str()));
    // Substitution edits the family list inside the pattern. Matching prefers earlier entries, so
    // the mapped face has to stand at index 0, ahead of the generic name.
    ASSERT_TRUE(FcConfigSubstitute(config, pattern, FcMatchPattern));
    FcChar8* first = nullptr;
    ASSERT_EQ(FcPatternGetString(pattern, FC_FAMILY, 0, &first), FcResultMatch);
    // The text at first belongs to the pattern, so it has to be compared before the pattern is
    // destroyed.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(first)), family.face) << family.generic;
    FcPatternDestroy(pattern);
  }
}

TEST(FontDatabaseTest, NamedFamilyStaysAheadOfGenericFallback) {
  // "Foo, monospace": the named family is still tried before the face the
  // generic name maps to.
  FcConfig* config = SharedFontDatabase();
  // The comma makes two family values in one pattern, in the order written, which is what gives
  // the substitution a named entry to keep in front.
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("No Such Face,monospace"));
  ASSERT_TRUE(FcConfigSubstitute(config, pattern, FcMatchPattern));
  std::vector<std::string> families;
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(pattern, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
    // Copies each name, as the pattern that owns the strings is destroyed right after the loop.
    // The loop itself ends when fontconfig has no value at the next index.
    families.emplace_back(reinterpret_cast<const char*>(value));
  }
  FcPatternDestroy(pattern);
  ASSERT_GE(families.size(), 2u);
  EXPECT_EQ(families[0], "No Such Face");
  EXPECT_EQ(families[1], "Courier New");
}

// Gives an empty string when the pattern has no file entry. The result is a copy, so it stays
// valid after the configuration is destroyed.
std::string FontFileOf(FcPattern* font) {
  FcChar8* file = nullptr;
  if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch) return {};
  return reinterpret_cast<const char*>(file);
}

// A collection file lists one font per face, all with the same path; the set reduces them to one
// entry, so two configurations are compared by files and not by faces. A missing font set gives an
// empty result.
std::set<std::string> FontFilesIn(FcConfig* config) {
  std::set<std::string> files;
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) files.insert(FontFileOf(fonts->fonts[i]));
  return files;
}

TEST(FontDatabaseTest, ScansTheConfiguredFontFolders) {
  // The font files of this machine are those fontconfig's own set-up
  // finds, less any whose extension is not a TrueType or OpenType one.
  FcConfig* reference = FcInitLoadConfigAndFonts();
  ASSERT_NE(reference, nullptr);
  std::set<std::string> expected;
  for (const std::string& file : FontFilesIn(reference)) {
    // Lists all-lower and all-upper spellings only. A file such as x.Ttf is left out of the
    // expected set, in line with the mixed-case names tested below.
    for (const char* extension : {".ttf", ".ttc", ".otf", ".otc", ".TTF", ".TTC", ".OTF", ".OTC"}) {
      if (file.ends_with(extension)) expected.insert(file);
    }
  }
  FcConfigDestroy(reference);
  // On a machine without such fonts two empty sets would compare equal and prove nothing.
  ASSERT_FALSE(expected.empty()) << "no TrueType or OpenType font installed";
  EXPECT_EQ(FontFilesIn(SharedFontDatabase()), expected);
}

TEST(FontDatabaseTest, TakesFontFilesByExtensionAndSurvivesLinkLoops) {
  namespace fs = std::filesystem;
  // Any TrueType file of this machine serves as the content of every file.
  std::string sample;
  // Fetching the shared database here, before FONTCONFIG_FILE is set, also makes sure it is not
  // first built from the small test configuration.
  FcFontSet* system = FcConfigGetFonts(SharedFontDatabase(), FcSetSystem);
  ASSERT_NE(system, nullptr);
  for (int i = 0; i < system->nfont && sample.empty(); ++i) {
    const std::string file = FontFileOf(system->fonts[i]);
    if (file.ends_with(".ttf")) sample = file;
  }
  ASSERT_FALSE(sample.empty()) << "no .ttf font installed";

  const fs::path root =
      fs::path(::testing::TempDir()) / ("rastrel_fonts_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, since copy_file fails when
  // its target exists.
  fs::remove_all(root);
  fs::create_directories(root / "fonts" / "nested");
  fs::create_directories(root / "cache");
  // All six files hold the same valid font, so only the name can decide. The first two must be
  // taken, one of them from a subfolder; the mixed-case spellings, .woff and .txt must not.
  for (const char* name : {"a.ttf", "nested/b.TTF", "c.Ttf", "d.ttF", "e.woff", "f.txt"}) {
    fs::copy_file(sample, root / "fonts" / name);
  }
  // A link back to the folder itself.
  fs::create_directory_symlink(root / "fonts", root / "fonts" / "nested" / "loop");
  {
    std::FILE* conf = std::fopen((root / "fonts.conf").c_str(), "w");
    ASSERT_NE(conf, nullptr);
    // The cache folder lies under root as well, so the scan writes its cache there and the
    // clean-up removes it with the rest.
    std::fprintf(conf, "<?xml version=\"1.0\"?>\n<fontconfig><dir>%s</dir><cachedir>%s</cachedir></fontconfig>\n",
                 (root / "fonts").c_str(), (root / "cache").c_str());
    std::fclose(conf);
  }

  ::setenv("FONTCONFIG_FILE", (root / "fonts.conf").c_str(), 1);
  // The variable has to be set during this call, since that is how the build finds the test
  // configuration. It is unset straight afterwards so that later tests do not pick it up.
  FcConfig* config = BuildFontDatabase();
  ::unsetenv("FONTCONFIG_FILE");
  ASSERT_NE(config, nullptr);
  // A multiset keeps duplicates: if the scan went through the loop link and took a.ttf again, the
  // name would appear twice and the comparison would fail.
  std::multiset<std::string> names;
  FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem);
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    names.insert(fs::path(FontFileOf(fonts->fonts[i])).filename().string());
  }
  FcConfigDestroy(config);
  // Removes the loop link itself and does not follow it, so the clean-up ends normally.
  fs::remove_all(root);
  EXPECT_EQ(names, (std::multiset<std::string>{"a.ttf", "b.TTF"}));
}

}  // namespace
}  // namespace scrivette::rastrel
