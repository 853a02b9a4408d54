// Test helper: decodes PNG bytes with libpng and lists their chunks, so the
// tests check the encoder against an independent reader.
#ifndef SCRIVETTE_TESTS_RASTREL_PNG_READER_H_
#define SCRIVETTE_TESTS_RASTREL_PNG_READER_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace scrivette::rastrel::testing {

struct DecodedPng {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 0;
  int color_type = 0;
  int interlace = 0;
  std::vector<std::uint8_t> rgba;  // width x height x 4, as stored

  std::array<std::uint8_t, 4> Pixel(std::uint32_t x, std::uint32_t y) const {
    const std::size_t at = (std::size_t{y} * width + x) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
  }
};

// Decodes with libpng (no transformations); false with a message on error.
bool DecodePng(std::span<const std::uint8_t> png, DecodedPng* out, std::string* error);

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};

// Splits a PNG file into its chunks; empty when the signature is wrong or a
// chunk runs past the end.
std::vector<PngChunk> ListChunks(std::span<const std::uint8_t> png);

}  // namespace scrivette::rastrel::testing

#endif  // SCRIVETTE_TESTS_RASTREL_PNG_READER_H_
