#include "rastrel/png_encoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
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

// Undoes one filter as a PNG decoder does (from the format's definition),
// so that ApplyFilter is checked against something it does not share code
// with.
std::vector<std::uint8_t> Unfilter(PngFilter filter, const std::vector<std::uint8_t>& previous,
                                   const std::vector<std::uint8_t>& filtered) {
  std::vector<std::uint8_t> row(filtered.size());
  for (std::size_t i = 0; i < row.size(); ++i) {
    const int a = i >= 4 ? row[i - 4] : 0;
    const int b = previous[i];
    const int c = i >= 4 ? previous[i - 4] : 0;
    int predictor = 0;
    switch (filter) {
      case PngFilter::kNone: predictor = 0; break;
      case PngFilter::kSub: predictor = a; break;
      case PngFilter::kUp: predictor = b; break;
      case PngFilter::kAverage: predictor = (a + b) / 2; break;
      case PngFilter::kPaeth: {
        const int p = a + b - c;
        const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        predictor = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        break;
      }
    }
    row[i] = static_cast<std::uint8_t>(filtered[i] + predictor);
  }
  return row;
}

TEST(ApplyFilterTest, EveryFilterRoundTripsThroughADecoder) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const PngFilter filter : {PngFilter::kNone, PngFilter::kSub, PngFilter::kUp,
                                 PngFilter::kAverage, PngFilter::kPaeth}) {
    for (const std::size_t pixels : {1u, 2u, 37u}) {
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
  };
  for (const Case& c : cases) {
    FilterScratch scratch;
    const auto out = FilterRow(c.previous, c.row, scratch);
    ASSERT_EQ(out.size(), c.row.size() + 1) << c.name;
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
  FilterScratch scratch;
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<std::uint8_t> previous(24), row(24);
    for (auto& b : previous) b = static_cast<std::uint8_t>(byte(random) / (trial % 3 + 1));
    for (auto& b : row) b = static_cast<std::uint8_t>(byte(random) / (trial % 5 + 1));
    const auto out = FilterRow(previous, row, scratch);
    ASSERT_NE(out[0], 0);
    const std::uint64_t chosen = SignedMagnitudeSum(out.subspan(1));
    for (const PngFilter f : {PngFilter::kUp, PngFilter::kSub, PngFilter::kAverage,
                              PngFilter::kPaeth}) {
      std::vector<std::uint8_t> other(row.size());
      ApplyFilter(f, previous, row, other.data());
      EXPECT_LE(chosen, SignedMagnitudeSum(other));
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
  FilterScratch scratch;
  const auto first = FilterRow(zeros, noisy, scratch);
  EXPECT_EQ(raw[0], first[0]);
  EXPECT_EQ(raw[stride], static_cast<std::uint8_t>(PngFilter::kUp));
  EXPECT_EQ(raw[2 * stride], static_cast<std::uint8_t>(PngFilter::kSub));
}

TEST(EncodePngTest, RefusesSidesOutsideTheRasterLimits) {
  VectorRows rows(1, std::vector<std::uint8_t>(4));
  PngBuffer png;
  EXPECT_EQ(EncodePng(0, 1, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(1, 0, rows, &png), EncodeResult::kFailed);
  EXPECT_EQ(EncodePng(16385, 1, rows, &png), EncodeResult::kFailed);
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
