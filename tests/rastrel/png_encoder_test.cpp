#include "rastrel/png_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <span>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rastrel/png_reader.h"

namespace scrivette::rastrel {
namespace {

using testing::DecodedPng;
using testing::DecodePng;
using testing::ListChunks;

std::uint32_t Argb(std::uint8_t a, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return (std::uint32_t{a} << 24) | (std::uint32_t{r} << 16) | (std::uint32_t{g} << 8) | b;
}

TEST(UnpremultiplyTest, ConvertsEachPixelKind) {
  struct Case {
    const char* name;
    std::uint32_t argb;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {"opaque stays as is", Argb(255, 12, 200, 7), {12, 200, 7, 255}},
      {"transparent is all zero", Argb(0, 0, 0, 0), {0, 0, 0, 0}},
      {"half alpha doubles and rounds", Argb(128, 64, 32, 0), {128, 64, 0, 128}},
      {"alpha 1 with full channel saturates", Argb(1, 1, 1, 0), {255, 255, 0, 1}},
      {"channel above alpha is limited to 255", Argb(100, 200, 100, 50), {255, 255, 128, 100}},
      {"small alpha scales up", Argb(3, 1, 2, 0), {85, 170, 0, 3}},
      {"alpha 254", Argb(254, 127, 254, 253), {128, 255, 254, 254}},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> out{};
    UnpremultiplyArgb32Row(&c.argb, 1, out.data());
    EXPECT_EQ(out, c.rgba) << c.name;
  }
}

TEST(UnpremultiplyTest, MatchesTheFormulaForEveryChannelAndAlpha) {
  for (int a = 1; a < 255; ++a) {
    for (int c = 0; c <= 255; ++c) {
      const double expected = std::min(255.0, c / (a / 255.0) + 0.5);
      ASSERT_EQ(UnpremultiplyChannel(static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(a)),
                static_cast<int>(expected))
          << "c=" << c << " a=" << a;
    }
  }
}

TEST(UnpremultiplyTest, RowsMatchTheFormulaInEveryPosition) {
  // Every (alpha, channel) pair, shuffled so that opaque, transparent and
  // partly transparent pixels sit side by side in groups of any mix, with
  // an opaque run in front and a width that leaves a tail.
  std::vector<std::uint32_t> argb(8, Argb(255, 1, 2, 3));
  for (int a = 0; a < 256; ++a) {
    for (int c = 0; c < 256; ++c) {
      argb.push_back(Argb(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(c),
                          static_cast<std::uint8_t>(255 - c), static_cast<std::uint8_t>(c * 7)));
    }
  }
  std::shuffle(argb.begin() + 8, argb.end(), std::mt19937(5));
  argb.push_back(Argb(255, 9, 8, 7));
  argb.push_back(Argb(17, 16, 15, 14));
  argb.push_back(Argb(0, 0, 0, 0));
  ASSERT_NE(argb.size() % 4, 0u);

  std::vector<std::uint8_t> rgba(argb.size() * 4);
  UnpremultiplyArgb32Row(argb.data(), static_cast<std::uint32_t>(argb.size()), rgba.data());
  const auto straight = [](int channel, int alpha) {
    if (alpha == 0) return 0;
    if (alpha == 255) return channel;
    return static_cast<int>(std::min(255.0, channel / (alpha / 255.0) + 0.5));
  };
  for (std::size_t x = 0; x < argb.size(); ++x) {
    const int a = static_cast<int>(argb[x] >> 24);
    const int expected[4] = {straight((argb[x] >> 16) & 0xFF, a),
                             straight((argb[x] >> 8) & 0xFF, a), straight(argb[x] & 0xFF, a), a};
    for (int k = 0; k < 4; ++k) {
      ASSERT_EQ(rgba[x * 4 + k], expected[k]) << "pixel " << x << " channel " << k << " of "
                                              << std::hex << argb[x];
    }
  }
}

// The predictor of one filter from the format's definition: a is the byte
// to the left, b the one above, c the one above-left (0 outside the row).
// The tests check the encoder against this, which shares no code with it.
int Predictor(PngFilter filter, int a, int b, int c) {
  switch (filter) {
    case PngFilter::kNone: return 0;
    case PngFilter::kSub: return a;
    case PngFilter::kUp: return b;
    case PngFilter::kAverage: return (a + b) / 2;
    case PngFilter::kPaeth: {
      const int p = a + b - c;
      const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
    }
  }
  return 0;
}

// Undoes one filter as a PNG decoder does.
std::vector<std::uint8_t> Unfilter(PngFilter filter, const std::vector<std::uint8_t>& previous,
                                   const std::vector<std::uint8_t>& filtered) {
  std::vector<std::uint8_t> row(filtered.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= 4 ? row[i - 4] : 0;
    const int c = i >= 4 ? previous[i - 4] : 0;
    row[i] = static_cast<std::uint8_t>(filtered[i] + Predictor(filter, a, previous[i], c));
  }
  return row;
}

// The adaptive rule written out plainly: every filter in the order Up, Sub,
// Average, Paeth; a saturating sum of the bytes read as signed; the smallest
// sum wins, a later filter on a tie; stop at a sum of 0. Returns the type
// byte followed by the filtered row.
std::vector<std::uint8_t> ReferenceFilterRow(const std::vector<std::uint8_t>& previous,
                                             const std::vector<std::uint8_t>& row) {
  std::vector<std::uint8_t> best;
  std::uint32_t best_sum = std::numeric_limits<std::uint32_t>::max();
  for (const PngFilter filter : {PngFilter::kUp, PngFilter::kSub, PngFilter::kAverage,
                                 PngFilter::kPaeth}) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(filter)};
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int a = i >= 4 ? row[i - 4] : 0;
      const int c = i >= 4 ? previous[i - 4] : 0;
      const auto value = static_cast<std::uint8_t>(row[i] - Predictor(filter, a, previous[i], c));
      out.push_back(value);
      const auto magnitude =
          static_cast<std::uint32_t>(std::abs(int{static_cast<std::int8_t>(value)}));
      sum = sum > std::numeric_limits<std::uint32_t>::max() - magnitude
                ? std::numeric_limits<std::uint32_t>::max()
                : sum + magnitude;
    }
    if (sum <= best_sum) {
      best = std::move(out);
      best_sum = sum;
      if (sum == 0) break;
    }
  }
  return best;
}

TEST(ApplyFilterTest, EveryFilterRoundTripsThroughADecoder) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const PngFilter filter : {PngFilter::kNone, PngFilter::kSub, PngFilter::kUp,
                                 PngFilter::kAverage, PngFilter::kPaeth}) {
    for (const std::size_t pixels : {1u, 2u, 3u, 4u, 5u, 8u, 9u, 37u, 1000u}) {
      std::vector<std::uint8_t> previous(pixels * 4), row(pixels * 4);
      for (auto& b : previous) b = static_cast<std::uint8_t>(byte(random));
      for (auto& b : row) b = static_cast<std::uint8_t>(byte(random));
      std::vector<std::uint8_t> filtered(row.size());
      ApplyFilter(filter, previous, row, filtered.data());
      EXPECT_EQ(Unfilter(filter, previous, filtered), row)
          << "filter " << static_cast<int>(filter) << ", " << pixels << " pixels";
    }
  }
}

TEST(ApplyFilterTest, PaethMatchesThePredictorForEveryByteTriple) {
  // Along one channel, the byte above-left of a pixel is the byte above the
  // pixel before it, and its left neighbour is that pixel of the row. A row
  // above that alternates c, 0, c, 1, ..., c, 255 meets every (above-left,
  // above) pair that has c on one side; a row of one value adds the left
  // byte, a different one in each channel.
  constexpr std::size_t kPixels = 513;
  std::vector<std::uint8_t> previous(kPixels * 4), row(kPixels * 4), filtered(kPixels * 4);
  std::size_t mismatches = 0;
  std::string first_mismatch;
  for (int a = 0; a < 64; ++a) {
    for (int c = 0; c < 256; ++c) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        const std::size_t pixel = i / 4;
        previous[i] = static_cast<std::uint8_t>(pixel % 2 == 0 ? c : pixel / 2);
        row[i] = static_cast<std::uint8_t>(a + 64 * (i % 4));
      }
      ApplyFilter(PngFilter::kPaeth, previous, row, filtered.data());
      for (std::size_t i = 4; i < row.size(); ++i) {
        const auto expected = static_cast<std::uint8_t>(
            row[i] - Predictor(PngFilter::kPaeth, row[i - 4], previous[i], previous[i - 4]));
        if (filtered[i] != expected && mismatches++ == 0) {
          first_mismatch = "a=" + std::to_string(row[i - 4]) + " b=" + std::to_string(previous[i]) +
                           " c=" + std::to_string(previous[i - 4]);
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first at " << first_mismatch;
}

TEST(SignedMagnitudeSumTest, ReadsBytesAsSignedValues) {
  const std::vector<std::uint8_t> bytes = {0, 1, 127, 128, 255, 0x80 | 5};
  // 0 + 1 + 127 + |-128| + |-1| + |-123|
  EXPECT_EQ(SignedMagnitudeSum(bytes), 0u + 1 + 127 + 128 + 1 + 123);
}

TEST(FilterRowTest, ChoosesByTheSmallestSignedSum) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> previous;
    std::vector<std::uint8_t> row;
    PngFilter expected;
  };
  const std::vector<std::uint8_t> ramp = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120};
  const std::vector<std::uint8_t> flat = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const Case cases[] = {
      // Identical rows: Up gives all zeros and the search stops there.
      {"row equal to the one above", ramp, ramp, PngFilter::kUp},
      // A single colour under a noisy row: Sub leaves only the first pixel.
      {"flat colour under noise", {200, 3, 90, 17, 0, 255, 31, 64, 128, 7, 99, 250}, flat,
       PngFilter::kSub},
      // With a zero row above, all four filters give the same bytes for a
      // single pixel; the tie goes to the last one tried.
      {"tie goes to the later filter", {0, 0, 0, 0}, {50, 60, 70, 80}, PngFilter::kPaeth},
      // A zero row under a row of ones: Sub reaches 0 and the search stops,
      // although Average would reach 0 too and win the tie.
      {"the search stops at the first zero sum", std::vector<std::uint8_t>(40, 1),
       std::vector<std::uint8_t>(40, 0), PngFilter::kSub},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> out(c.row.size() + 1);
    EXPECT_EQ(FilterRow(c.previous, c.row, out.data()), c.expected) << c.name;
    EXPECT_EQ(out[0], static_cast<std::uint8_t>(c.expected)) << c.name;
    // The bytes after the type byte are that filter's output.
    std::vector<std::uint8_t> expected(c.row.size());
    ApplyFilter(c.expected, c.previous, c.row, expected.data());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin() + 1)) << c.name;
  }
}

TEST(FilterRowTest, NeverChoosesNoFilterAndKeepsTheMinimum) {
  std::mt19937 random(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::uint8_t> previous(24), row(24);
    for (auto& b : previous) b = static_cast<std::uint8_t>(byte(random) / (trial % 3 + 1));
    for (auto& b : row) b = static_cast<std::uint8_t>(byte(random) / (trial % 5 + 1));
    std::vector<std::uint8_t> out(row.size() + 1);
    FilterRow(previous, row, out.data());
    ASSERT_NE(out[0], 0);
    const std::uint64_t chosen = SignedMagnitudeSum(std::span(out).subspan(1));
    for (const PngFilter f : {PngFilter::kUp, PngFilter::kSub, PngFilter::kAverage,
                              PngFilter::kPaeth}) {
      std::vector<std::uint8_t> other(row.size());
      ApplyFilter(f, previous, row, other.data());
      EXPECT_LE(chosen, SignedMagnitudeSum(other));
    }
  }
}

// Pairs of rows (the one above, then the row) of one kind, for the
// comparison with the plain rule.
struct RowPair {
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> row;
};

using RowMaker = RowPair (*)(std::size_t bytes, std::mt19937& random);

std::vector<std::uint8_t> RandomBytes(std::size_t n, std::mt19937& random, int top = 255) {
  std::uniform_int_distribution<int> byte(0, top);
  std::vector<std::uint8_t> bytes(n);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
  return bytes;
}

// Runs of a few colours, as on a terminal screen: backgrounds, glyph edges.
std::vector<std::uint8_t> ColourRuns(std::size_t n, std::mt19937& random) {
  const std::uint8_t palette[4][4] = {
      {30, 30, 30, 255}, {212, 212, 212, 255}, {38, 79, 120, 255}, {120, 200, 80, 255}};
  std::vector<std::uint8_t> bytes;
  while (bytes.size() < n) {
    const auto& colour = palette[random() % 4];
    for (std::size_t run = random() % 9 + 1; run > 0; --run) {
      bytes.insert(bytes.end(), colour, colour + 4);
    }
  }
  bytes.resize(n);
  return bytes;
}

// Alpha 0, 255 or anything, with transparent pixels all zero.
std::vector<std::uint8_t> MixedAlpha(std::size_t n, std::mt19937& random) {
  std::vector<std::uint8_t> bytes = RandomBytes(n, random);
  for (std::size_t p = 0; p + 4 <= n; p += 4) {
    switch (random() % 3) {
      case 0: std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(p), 4, 0); break;
      case 1: bytes[p + 3] = 255; break;
      default: break;
    }
  }
  return bytes;
}

const std::pair<const char*, RowMaker> kRowKinds[] = {
    {"noise", [](std::size_t n, std::mt19937& r) {
       return RowPair{RandomBytes(n, r), RandomBytes(n, r)};
     }},
    {"small values", [](std::size_t n, std::mt19937& r) {
       return RowPair{RandomBytes(n, r, 3), RandomBytes(n, r, 3)};
     }},
    {"mixed alpha", [](std::size_t n, std::mt19937& r) {
       return RowPair{MixedAlpha(n, r), MixedAlpha(n, r)};
     }},
    {"colour runs", [](std::size_t n, std::mt19937& r) {
       return RowPair{ColourRuns(n, r), ColourRuns(n, r)};
     }},
    {"first row", [](std::size_t n, std::mt19937& r) {
       return RowPair{std::vector<std::uint8_t>(n, 0), ColourRuns(n, r)};
     }},
    {"repeated row", [](std::size_t n, std::mt19937& r) {
       auto row = ColourRuns(n, r);
       return RowPair{row, row};
     }},
    {"one byte off", [](std::size_t n, std::mt19937& r) {
       auto previous = ColourRuns(n, r);
       auto row = previous;
       row[r() % n] ^= static_cast<std::uint8_t>(1 + r() % 255);
       return RowPair{previous, row};
     }},
    {"fully transparent", [](std::size_t n, std::mt19937& r) {
       return RowPair{MixedAlpha(n, r), std::vector<std::uint8_t>(n, 0)};
     }},
    {"zero under ones", [](std::size_t n, std::mt19937&) {
       return RowPair{std::vector<std::uint8_t>(n, 1), std::vector<std::uint8_t>(n, 0)};
     }},
    {"flat colour", [](std::size_t n, std::mt19937& r) {
       std::vector<std::uint8_t> row(n);
       for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint8_t>(40 + 30 * (i % 4));
       return RowPair{RandomBytes(n, r), row};
     }},
    {"ramps", [](std::size_t n, std::mt19937& r) {
       std::vector<std::uint8_t> previous(n), row(n);
       const int step = static_cast<int>(r() % 5) + 1;
       for (std::size_t i = 0; i < n; ++i) {
         previous[i] = static_cast<std::uint8_t>(i * static_cast<std::size_t>(step));
         row[i] = static_cast<std::uint8_t>(i * static_cast<std::size_t>(step) + 3 * (i % 4));
       }
       return RowPair{previous, row};
     }},
};

TEST(FilterRowTest, MatchesThePlainRuleByteForByte) {
  std::vector<std::size_t> widths;
  for (std::size_t pixels = 1; pixels <= 67; ++pixels) widths.push_back(pixels);
  widths.push_back(3000);
  widths.push_back(16384);
  std::mt19937 random(19);
  for (const auto& [kind, make] : kRowKinds) {
    for (const std::size_t pixels : widths) {
      for (int trial = 0; trial < 3; ++trial) {
        const RowPair pair = make(pixels * 4, random);
        std::vector<std::uint8_t> out(pair.row.size() + 1);
        FilterRow(pair.previous, pair.row, out.data());
        const std::vector<std::uint8_t> expected = ReferenceFilterRow(pair.previous, pair.row);
        ASSERT_EQ(out, expected) << kind << ", " << pixels << " pixels, trial " << trial;
      }
    }
  }
}

// A test image given as straight RGBA rows.
class VectorRows : public RowSource {
 public:
  VectorRows(std::uint32_t width, std::vector<std::uint8_t> rgba)
      : width_(width), rgba_(std::move(rgba)) {}
  void FillRow(std::uint32_t y, std::uint8_t* out) override {
    std::copy_n(rgba_.begin() + std::size_t{y} * width_ * 4, width_ * 4, out);
  }
  const std::vector<std::uint8_t>& rgba() const { return rgba_; }

 private:
  std::uint32_t width_;
  std::vector<std::uint8_t> rgba_;
};

std::vector<std::uint8_t> Inflate(const std::vector<std::uint8_t>& compressed) {
  std::vector<std::uint8_t> out(1 << 20);
  uLongf length = out.size();
  EXPECT_EQ(uncompress(out.data(), &length, compressed.data(), compressed.size()), Z_OK);
  out.resize(length);
  return out;
}

TEST(EncodePngTest, WritesOnlyHeaderDataAndEndChunks) {
  const std::uint32_t width = 5, height = 3;
  std::vector<std::uint8_t> rgba(width * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 37);
  VectorRows rows(width, rgba);
  PngBuffer png;
  ASSERT_EQ(EncodePng(width, height, rows, &png), EncodeResult::kOk);

  const auto chunks = ListChunks(png.bytes());
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].type, "IHDR");
  EXPECT_EQ(chunks[1].type, "IDAT");
  EXPECT_EQ(chunks[2].type, "IEND");
  EXPECT_TRUE(chunks[2].data.empty());
  const std::vector<std::uint8_t> header = {0, 0, 0, 5, 0, 0, 0, 3, 8, 6, 0, 0, 0};
  EXPECT_EQ(chunks[0].data, header);
  // zlib header of a level-6 stream: deflate, 32 KiB window, default level.
  ASSERT_GE(chunks[1].data.size(), 2u);
  EXPECT_EQ(chunks[1].data[0], 0x78);
  EXPECT_EQ(chunks[1].data[1], 0x9C);

  DecodedPng decoded;
  std::string error;
  ASSERT_TRUE(DecodePng(png.bytes(), &decoded, &error)) << error;
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
  EXPECT_EQ(decoded.bit_depth, 8);
  EXPECT_EQ(decoded.color_type, 6);
  EXPECT_EQ(decoded.interlace, 0);
  EXPECT_EQ(decoded.rgba, rgba);
}

TEST(EncodePngTest, EachRowCarriesTheAdaptiveFilterChoice) {
  // Row 0 noisy, row 1 a copy of row 0 (Up), row 2 one flat colour (Sub).
  const std::uint32_t width = 6;
  std::vector<std::uint8_t> rgba;
  std::mt19937 random(3);
  std::vector<std::uint8_t> noisy(width * 4);
  for (auto& b : noisy) b = static_cast<std::uint8_t>(random());
  rgba.insert(rgba.end(), noisy.begin(), noisy.end());
  rgba.insert(rgba.end(), noisy.begin(), noisy.end());
  for (std::uint32_t x = 0; x < width; ++x) rgba.insert(rgba.end(), {40, 80, 120, 255});
  VectorRows rows(width, rgba);
  PngBuffer png;
  ASSERT_EQ(EncodePng(width, 3, rows, &png), EncodeResult::kOk);

  const auto raw = Inflate(ListChunks(png.bytes()).at(1).data);
  const std::size_t stride = width * 4 + 1;
  ASSERT_EQ(raw.size(), stride * 3);
  std::vector<std::uint8_t> zeros(width * 4, 0);
  EXPECT_EQ(raw[0], ReferenceFilterRow(zeros, noisy)[0]);
  EXPECT_EQ(raw[stride], static_cast<std::uint8_t>(PngFilter::kUp));
  EXPECT_EQ(raw[2 * stride], static_cast<std::uint8_t>(PngFilter::kSub));
}

// A premultiplied ARGB32 raster, converted row by row as the renderer
// hands its raster to the encoder.
class ArgbRows : public RowSource {
 public:
  ArgbRows(std::uint32_t width, std::vector<std::uint32_t> argb)
      : width_(width), argb_(std::move(argb)) {}
  void FillRow(std::uint32_t y, std::uint8_t* out) override {
    UnpremultiplyArgb32Row(argb_.data() + std::size_t{y} * width_, width_, out);
  }

 private:
  std::uint32_t width_;
  std::vector<std::uint32_t> argb_;
};

DecodedPng EncodeAndDecode(std::uint32_t width, std::uint32_t height, RowSource& rows) {
  PngBuffer png;
  EXPECT_EQ(EncodePng(width, height, rows, &png), EncodeResult::kOk);
  DecodedPng decoded;
  std::string error;
  EXPECT_TRUE(DecodePng(png.bytes(), &decoded, &error)) << error;
  EXPECT_EQ(decoded.width, width);
  EXPECT_EQ(decoded.height, height);
  return decoded;
}

TEST(EncodePngTest, DecodesToTheInputPixels) {
  struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::vector<std::uint8_t> rgba;
  };
  std::mt19937 random(23);
  std::vector<std::uint8_t> wide = ColourRuns(3000 * 4, random);
  const std::vector<std::uint8_t> noise = RandomBytes(3000 * 4, random);
  wide.insert(wide.end(), noise.begin(), noise.end());
  // Larger than the buffer a thread keeps between encodes: it gets one of
  // its own, and the small images after it use the kept one again.
  const std::uint32_t large_width = 1600, large_height = 1400;
  std::vector<std::uint8_t> large;
  for (std::uint32_t y = 0; y < large_height; ++y) {
    const std::vector<std::uint8_t> row =
        y % 7 == 0 ? RandomBytes(large_width * 4, random) : ColourRuns(large_width * 4, random);
    large.insert(large.end(), row.begin(), row.end());
  }
  const Case cases[] = {
      {"1x1", 1, 1, {10, 20, 30, 40}},
      {"odd width, noise", 7, 5, RandomBytes(7 * 5 * 4, random)},
      {"67 wide, mixed alpha", 67, 4, MixedAlpha(67 * 4 * 4, random)},
      {"colour runs", 101, 9, ColourRuns(101 * 9 * 4, random)},
      {"fully transparent", 13, 6, std::vector<std::uint8_t>(13 * 6 * 4, 0)},
      {"one column", 1, 300, RandomBytes(300 * 4, random, 3)},
      {"3000x2", 3000, 2, wide},
      {"larger than the kept buffer", large_width, large_height, large},
      {"small again", 5, 3, RandomBytes(5 * 3 * 4, random)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.rgba.size(), std::size_t{c.width} * c.height * 4);
    VectorRows rows(c.width, c.rgba);
    EXPECT_EQ(EncodeAndDecode(c.width, c.height, rows).rgba, c.rgba);
  }
}

TEST(EncodePngTest, PremultipliedRastersDecodeToStraightAlpha) {
  struct Case {
    const char* name;
    std::uint32_t argb;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {"nothing drawn", Argb(0, 0, 0, 0), {0, 0, 0, 0}},
      {"half-transparent", Argb(128, 64, 32, 0), {128, 64, 0, 128}},
      {"opaque", Argb(255, 200, 100, 50), {200, 100, 50, 255}},
  };
  const std::uint32_t width = 9, height = 4;
  for (const Case& c : cases) {
    ArgbRows rows(width, std::vector<std::uint32_t>(width * height, c.argb));
    const DecodedPng decoded = EncodeAndDecode(width, height, rows);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        ASSERT_EQ(decoded.Pixel(x, y), c.rgba) << c.name << " at " << x << "," << y;
      }
    }
  }
}

// Rows of several kinds stacked into one image, each kind next to others so
// that repeated, flat and noisy rows follow one another.
std::vector<std::uint8_t> MixedImage(std::uint32_t width, std::uint32_t height,
                                     std::mt19937& random) {
  std::vector<std::uint8_t> rgba;
  const std::size_t n = std::size_t{width} * 4;
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto& make = kRowKinds[y % std::size(kRowKinds)].second;
    const RowPair pair = make(n, random);
    // Repeated rows copy the row above, as on a screen's background.
    if (y > 0 && y % 3 == 0) {
      rgba.insert(rgba.end(), rgba.end() - static_cast<std::ptrdiff_t>(n), rgba.end());
    } else {
      rgba.insert(rgba.end(), pair.row.begin(), pair.row.end());
    }
  }
  return rgba;
}

TEST(EncodePngTest, ImageDataIsAZlibStreamOfTheReferenceRows) {
  const std::uint32_t width = 45, height = 24;
  std::mt19937 random(29);
  const std::vector<std::uint8_t> rgba = MixedImage(width, height, random);
  VectorRows rows(width, rgba);
  PngBuffer png;
  ASSERT_EQ(EncodePng(width, height, rows, &png), EncodeResult::kOk);
  const std::vector<std::uint8_t> stream = ListChunks(png.bytes()).at(1).data;

  std::vector<std::uint8_t> expected;
  const std::size_t n = width * 4;
  std::vector<std::uint8_t> previous(n, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::vector<std::uint8_t> row(rgba.begin() + static_cast<std::ptrdiff_t>(y * n),
                                        rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * n));
    const std::vector<std::uint8_t> filtered = ReferenceFilterRow(previous, row);
    expected.insert(expected.end(), filtered.begin(), filtered.end());
    previous = row;
  }
  EXPECT_EQ(Inflate(stream), expected);

  // Header: deflate with a 32 KiB window, the level field of level 6, and
  // the check bits. Trailer: Adler-32 of the filtered rows, big-endian.
  ASSERT_GE(stream.size(), 6u);
  EXPECT_EQ(stream[0], 0x78);
  EXPECT_EQ(stream[1] >> 6, 2) << "compression level field";
  EXPECT_EQ((stream[0] * 256 + stream[1]) % 31, 0);
  const uLong adler = adler32(adler32(0L, Z_NULL, 0), expected.data(),
                              static_cast<uInt>(expected.size()));
  const std::uint8_t* trailer = stream.data() + stream.size() - 4;
  EXPECT_EQ((uLong{trailer[0]} << 24) | (uLong{trailer[1]} << 16) | (uLong{trailer[2]} << 8) |
                trailer[3],
            adler);
}

TEST(EncodePngTest, SplitsImageDataAtTheChunkLimit) {
  const std::uint32_t width = 30, height = 20;
  std::mt19937 random(31);
  const std::vector<std::uint8_t> rgba = MixedImage(width, height, random);
  VectorRows rows(width, rgba);
  PngBuffer whole;
  ASSERT_EQ(EncodePng(width, height, rows, &whole), EncodeResult::kOk);
  const std::vector<std::uint8_t> stream = ListChunks(whole.bytes()).at(1).data;
  ASSERT_GT(stream.size(), 100u);

  for (const std::size_t limit : {std::size_t{1}, std::size_t{7}, std::size_t{64},
                                  stream.size() - 1, stream.size(), stream.size() + 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    PngBuffer png;
    ASSERT_EQ(EncodePng(width, height, rows, &png, limit), EncodeResult::kOk);
    const auto chunks = ListChunks(png.bytes());
    const std::size_t expected_data_chunks = (stream.size() + limit - 1) / limit;
    ASSERT_EQ(chunks.size(), expected_data_chunks + 2);
    EXPECT_EQ(chunks.front().type, "IHDR");
    EXPECT_EQ(chunks.back().type, "IEND");
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].type, "IDAT");
      // Every chunk is full but the last.
      const std::size_t full = i + 2 < chunks.size() ? limit : stream.size() - (i - 1) * limit;
      EXPECT_EQ(chunks[i].data.size(), full);
      joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, stream);
    // libpng checks every chunk's CRC on the way.
    DecodedPng decoded;
    std::string error;
    ASSERT_TRUE(DecodePng(png.bytes(), &decoded, &error)) << error;
    EXPECT_EQ(decoded.rgba, rgba);
  }
}

TEST(EncodePngTest, ThreadsEncodingAtOnceEachGetTheirOwnImage) {
  // Each thread keeps its own buffer between encodes; threads encoding
  // different images at the same moment must not see each other's rows.
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      std::mt19937 random(100 + static_cast<unsigned>(t));
      for (int round = 0; round < kRounds; ++round) {
        // Sizes vary by thread and round, so kept buffers grow and are reused.
        const std::uint32_t width = 40 + 13 * static_cast<std::uint32_t>(t) +
                                    7 * static_cast<std::uint32_t>(round % 2);
        const std::uint32_t height = 30 + 5 * static_cast<std::uint32_t>(round);
        const std::vector<std::uint8_t> rgba = MixedImage(width, height, random);
        VectorRows rows(width, rgba);
        PngBuffer png;
        DecodedPng decoded;
        std::string error;
        if (EncodePng(width, height, rows, &png) != EncodeResult::kOk ||
            !DecodePng(png.bytes(), &decoded, &error) || decoded.rgba != rgba) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// What a thread did before it encodes: a name for the failure message and
// the steps.
struct ThreadPast {
  const char* name;
  std::function<void()> before;
};

// `encode` run on a new thread, alone and after each past, gives the same
// bytes every time.
void ExpectTheSameBytesWhateverThePast(const std::function<EncodeResult(PngBuffer*)>& encode,
                                       std::initializer_list<ThreadPast> pasts) {
  auto encode_on_fresh_thread = [&](const std::function<void()>& before) {
    std::vector<std::uint8_t> bytes;
    std::thread([&] {
      before();
      PngBuffer png;
      if (encode(&png) == EncodeResult::kOk) bytes.assign(png.data(), png.data() + png.size());
    }).join();
    return bytes;
  };
  const std::vector<std::uint8_t> fresh = encode_on_fresh_thread([] {});
  ASSERT_FALSE(fresh.empty());
  for (const ThreadPast& past : pasts) {
    SCOPED_TRACE(past.name);
    EXPECT_EQ(encode_on_fresh_thread(past.before), fresh);
  }
}

TEST(EncodePngTest, AnEncodeIsTheSameWhateverTheThreadDidBefore) {
  // A thread keeps its buffer and compressor from one encode to the next,
  // and may take over a compressor readied on another thread; nothing of an
  // earlier image or of the readying may reach the bytes of a later one.
  std::mt19937 random(41);
  const std::uint32_t width = 90, height = 40;
  const std::vector<std::uint8_t> image = MixedImage(width, height, random);
  const std::vector<std::uint8_t> other = MixedImage(120, 70, random);
  ExpectTheSameBytesWhateverThePast(
      [&](PngBuffer* png) {
        VectorRows rows(width, image);
        return EncodePng(width, height, rows, png);
      },
      {
          {"a compressor readied on another thread", [] { std::thread(WarmEncoder).join(); }},
          {"a compressor readied on this thread", [] { WarmEncoder(); }},
          {"readied for this image", [&] { ReadyEncoder(width, height); }},
          {"readied for a banded image", [] { ReadyEncoder(1000, 600); }},
          {"after a larger image",
           [&] {
             VectorRows rows(120, other);
             PngBuffer png;
             EncodePng(120, 70, rows, &png);
           }},
          {"after an image, with a compressor readied meanwhile",
           [&] {
             VectorRows rows(120, other);
             PngBuffer png;
             EncodePng(120, 70, rows, &png);
             WarmEncoder();
           }},
      });
}

// The filtered rows of the whole image by the plain rule: what the image
// data must inflate to however it was cut into bands.
std::vector<std::uint8_t> ReferenceImageData(std::uint32_t width, std::uint32_t height,
                                             const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> expected;
  const std::size_t n = std::size_t{width} * 4;
  std::vector<std::uint8_t> previous(n, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::vector<std::uint8_t> row(rgba.begin() + static_cast<std::ptrdiff_t>(y * n),
                                        rgba.begin() + static_cast<std::ptrdiff_t>((y + 1) * n));
    const std::vector<std::uint8_t> filtered = ReferenceFilterRow(previous, row);
    expected.insert(expected.end(), filtered.begin(), filtered.end());
    previous = row;
  }
  return expected;
}

// Inflates a zlib stream of a known length, checking its Adler-32 and that
// nothing follows it; empty with a failure when the stream is not whole.
std::vector<std::uint8_t> InflateExactly(const std::vector<std::uint8_t>& stream,
                                         std::size_t length) {
  std::vector<std::uint8_t> out(length + 1);
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  EXPECT_EQ(status, Z_STREAM_END) << (z.msg != nullptr ? z.msg : "");
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the end of the stream";
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(EncodePngInBandsTest, BandsJoinIntoTheStreamOfTheWholeImage) {
  // Band edges fall on rows that repeat the row above (so the row above a
  // band must be the image's, not zeros), on noisy and transparent rows,
  // after a single row and at odd widths; more bands than rows, and one
  // band, are cut as far as the rows allow.
  struct Case {
    const char* name;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t bands;
  };
  const Case cases[] = {
      {"one band", 45, 24, 1},
      {"two bands", 45, 24, 2},
      {"three uneven bands", 45, 25, 3},
      {"odd width, seven bands", 67, 31, 7},
      {"one pixel wide", 1, 40, 4},
      {"one row a band", 9, 6, 6},
      {"more bands than rows", 13, 3, 10},
      {"a single row", 300, 1, 4},
      {"wide rows", 3000, 12, 5},
  };
  std::mt19937 random(43);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> rgba = MixedImage(c.width, c.height, random);
    VectorRows rows(c.width, rgba);
    PngBuffer png;
    ASSERT_EQ(EncodePngInBands(c.width, c.height, c.bands, rows, &png), EncodeResult::kOk);
    const auto chunks = ListChunks(png.bytes());
    ASSERT_EQ(chunks.size(), 3u);
    const std::vector<std::uint8_t>& stream = chunks[1].data;
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream[0], 0x78);
    EXPECT_EQ(stream[1], 0x9C);
    const std::vector<std::uint8_t> expected = ReferenceImageData(c.width, c.height, rgba);
    EXPECT_EQ(InflateExactly(stream, expected.size()), expected);

    DecodedPng decoded;
    std::string error;
    ASSERT_TRUE(DecodePng(png.bytes(), &decoded, &error)) << error;
    EXPECT_EQ(decoded.rgba, rgba);
  }
}

TEST(EncodePngInBandsTest, BandedImageDataSplitsIntoChunks) {
  const std::uint32_t width = 40, height = 30;
  std::mt19937 random(47);
  const std::vector<std::uint8_t> rgba = MixedImage(width, height, random);
  VectorRows rows(width, rgba);
  PngBuffer whole;
  ASSERT_EQ(EncodePngInBands(width, height, 4, rows, &whole), EncodeResult::kOk);
  const std::vector<std::uint8_t> stream = ListChunks(whole.bytes()).at(1).data;
  for (const std::size_t limit : {std::size_t{1}, std::size_t{5}, stream.size() - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    PngBuffer png;
    ASSERT_EQ(EncodePngInBands(width, height, 4, rows, &png, limit), EncodeResult::kOk);
    const auto chunks = ListChunks(png.bytes());
    ASSERT_EQ(chunks.size(), (stream.size() + limit - 1) / limit + 2);
    std::vector<std::uint8_t> joined;
    for (std::size_t i = 1; i + 1 < chunks.size(); ++i) {
      joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
    }
    EXPECT_EQ(joined, stream);
    DecodedPng decoded;
    std::string error;
    ASSERT_TRUE(DecodePng(png.bytes(), &decoded, &error)) << error;
    EXPECT_EQ(decoded.rgba, rgba);
  }
}

TEST(EncodePngInBandsTest, SeveralBandedEncodesAtOnceEachGetTheirOwnImage) {
  // The helper threads are shared: bands of encodes started at the same
  // moment queue up together, and whichever thread takes a band, the bytes
  // are those of an encode on its own.
  constexpr int kThreads = 5;
  std::mt19937 random(53);
  std::vector<std::vector<std::uint8_t>> images;
  std::vector<std::vector<std::uint8_t>> alone;
  for (int t = 0; t < kThreads; ++t) {
    const auto width = static_cast<std::uint32_t>(50 + 11 * t);
    images.push_back(MixedImage(width, 60, random));
    VectorRows rows(width, images.back());
    PngBuffer png;
    ASSERT_EQ(EncodePngInBands(width, 60, 6, rows, &png), EncodeResult::kOk);
    alone.emplace_back(png.data(), png.data() + png.size());
  }
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto width = static_cast<std::uint32_t>(50 + 11 * t);
      for (int round = 0; round < 8; ++round) {
        VectorRows rows(width, images[static_cast<std::size_t>(t)]);
        PngBuffer png;
        if (EncodePngInBands(width, 60, 6, rows, &png) != EncodeResult::kOk ||
            !std::equal(png.data(), png.data() + png.size(),
                        alone[static_cast<std::size_t>(t)].begin(),
                        alone[static_cast<std::size_t>(t)].end())) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST(EncodePngInBandsTest, ABandedEncodeIsTheSameWhateverTheThreadDidBefore) {
  // A thread keeps its band stream and scratch memory, may take over a
  // stream readied when the helpers started, and may have readied itself
  // for another image; none of it may reach the bytes.
  std::mt19937 random(59);
  const std::uint32_t width = 70, height = 50;
  const std::vector<std::uint8_t> image = MixedImage(width, height, random);
  const std::vector<std::uint8_t> wider = MixedImage(130, 20, random);
  ExpectTheSameBytesWhateverThePast(
      [&](PngBuffer* png) {
        VectorRows rows(width, image);
        return EncodePngInBands(width, height, 5, rows, png);
      },
      {
          {"a stream readied when the helpers started", [] { StartEncoderHelpers(); }},
          {"readied for a banded image", [] { ReadyEncoder(1000, 600); }},
          {"after a wider banded image",
           [&] {
             VectorRows rows(130, wider);
             PngBuffer png;
             EncodePngInBands(130, 20, 3, rows, &png);
           }},
      });
}

TEST(EncodePngInBandsTest, AFailingRowEndsTheEncode) {
  // A row source that fails on one row, in the first, a middle or the last
  // band: running out of memory is reported, anything else reaches the
  // caller as it was thrown, whichever thread filled the row.
  class FailingRows : public RowSource {
   public:
    FailingRows(std::uint32_t width, std::uint32_t failing_row, int kind)
        : width_(width), failing_row_(failing_row), kind_(kind) {}
    void FillRow(std::uint32_t y, std::uint8_t* out) override {
      if (y == failing_row_) {
        if (kind_ == 0) throw std::bad_alloc();
        if (kind_ == 1) throw std::length_error("row");
        throw std::runtime_error("row source broke");
      }
      std::fill_n(out, width_ * 4, static_cast<std::uint8_t>(y));
    }

   private:
    std::uint32_t width_;
    std::uint32_t failing_row_;
    int kind_;
  };
  const std::uint32_t width = 20, height = 40;
  for (const std::uint32_t failing_row : {0u, 17u, 39u}) {
    SCOPED_TRACE("row " + std::to_string(failing_row));
    PngBuffer png;
    FailingRows out_of_memory(width, failing_row, 0);
    EXPECT_EQ(EncodePngInBands(width, height, 4, out_of_memory, &png),
              EncodeResult::kOutOfMemory);
    FailingRows too_long(width, failing_row, 1);
    EXPECT_EQ(EncodePngInBands(width, height, 4, too_long, &png), EncodeResult::kOutOfMemory);
    FailingRows broken(width, failing_row, 2);
    EXPECT_THROW(EncodePngInBands(width, height, 4, broken, &png), std::runtime_error);
  }
}

TEST(EncodePngTest, RefusesSidesAndChunkLimitsOutOfRange) {
  VectorRows rows(1, std::vector<std::uint8_t>(4));
  PngBuffer png;
  EXPECT_EQ(EncodePng(0, 1, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(1, 0, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(16385, 1, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(1, 1, rows, &png, 0), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(1, 1, rows, &png, kMaxChunkData + 1), EncodeResult::kFailed);
  EXPECT_EQ(EncodePngInBands(1, 1, 0, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(png.size(), 0u);
}

TEST(PngBufferTest, GrowsAndHandsOverAnExactBlock) {
  PngBuffer buffer;
  EXPECT_EQ(buffer.Release(), nullptr) << "nothing written, nothing to hand over";
  std::vector<std::uint8_t> expected;
  for (int i = 0; i < 1000; ++i) {
    const std::uint8_t chunk[3] = {static_cast<std::uint8_t>(i), 7, static_cast<std::uint8_t>(i >> 8)};
    ASSERT_TRUE(buffer.Append(chunk, sizeof(chunk)));
    expected.insert(expected.end(), chunk, chunk + 3);
  }
  ASSERT_TRUE(buffer.Reserve(1 << 20));
  ASSERT_GE(buffer.spare_size(), std::size_t{1} << 20);
  std::memset(buffer.spare(), 0xAB, 2);
  buffer.Commit(2);
  expected.insert(expected.end(), {0xAB, 0xAB});
  ASSERT_EQ(buffer.size(), expected.size());
  std::uint8_t* block = buffer.Release();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), block));
  std::free(block);  // the C interface releases blocks with free()
}

TEST(PngBufferTest, RefusesGrowthPastTheAddressSpace) {
  PngBuffer buffer;
  ASSERT_TRUE(buffer.Append("abc", 3));
  EXPECT_FALSE(buffer.Reserve(std::numeric_limits<std::size_t>::max() - 1));
  EXPECT_EQ(buffer.size(), 3u);
}

}  // namespace
}  // namespace scrivette::rastrel
