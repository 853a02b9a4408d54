/*
 * Takes PNG bytes apart in two ways that share no state. DecodePng feeds them to libpng through a
 * read callback with a cursor, then copies the header values and the stored rows into the result.
 * ListChunks walks the chunk framing by hand and does not verify checksums, so it can accept a
 * file that libpng refuses.
 */
#include "rastrel/png_reader.h"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace scrivette::rastrel::testing {
namespace {

struct MemoryInput {
  std::span<const std::uint8_t> bytes;
  std::size_t at = 0;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t length) {
  auto* input = static_cast<MemoryInput*>(png_get_io_ptr(png));
  if (input->at + length > input->bytes.size()) {
    png_error(png, "read past the end of the PNG");
  }
  std::memcpy(out, input->bytes.data() + input->at, length);
  input->at += length;
}

std::uint32_t ReadU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

bool DecodePng(std::span<const std::uint8_t> bytes, DecodedPng* out, std::string* error) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = "libpng could not start";
    return false;
  }
  MemoryInput input{bytes};
  std::vector<png_bytep> rows;
  // libpng reports errors, the png_error in ReadFromMemory included, by jumping back here, so a
  // failure in a later call ends in this cleanup. By then *out may be partly filled.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = "libpng rejected the PNG";
    return false;
  }
  png_set_read_fn(png, &input, ReadFromMemory);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bit_depth = png_get_bit_depth(png, info);
  out->color_type = png_get_color_type(png, info);
  out->interlace = png_get_interlace_type(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  // Rows keep the stored format. DecodedPng::Pixel assumes four bytes per pixel, which 8-bit RGBA
  // gives and 8-bit RGB does not.
  out->rgba.assign(row_bytes * out->height, 0);
  rows.resize(out->height);
  for (std::uint32_t y = 0; y < out->height; ++y) rows[y] = out->rgba.data() + y * row_bytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

std::vector<PngChunk> ListChunks(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<PngChunk> chunks;
  if (png.size() < 8 || std::memcmp(png.data(), kSignature, 8) != 0) return {};
  std::size_t at = 8;
  while (at < png.size()) {
    if (png.size() - at < 12) return {};
    const std::uint32_t length = ReadU32(png.data() + at);
    // Length, type and CRC take four bytes each, hence 12. The check above keeps this subtraction
    // from wrapping, and no sum with a huge length is formed.
    if (png.size() - at - 12 < length) return {};
    PngChunk chunk;
    chunk.type.assign(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    chunk.data.assign(png.data() + at + 8, png.data() + at + 8 + length);
    chunks.push_back(std::move(chunk));
    at += 12 + std::size_t{length};
  }
  return chunks;
}

}  // namespace scrivette::rastrel::testing
