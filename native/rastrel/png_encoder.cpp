#include "rastrel/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace scrivette::rastrel {
namespace {

constexpr int kCompressionLevel = 6;
constexpr std::size_t kBytesPerPixel = 4;
// A chunk length is a 31-bit number.
constexpr std::size_t kMaxChunkData = 0x7FFFFFFF;
constexpr std::size_t kDeflateOutStep = 64 * 1024;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The order in which filters are tried; with ties going to the later one,
// this order decides which filter a flat row gets.
constexpr PngFilter kFilterOrder[] = {PngFilter::kUp, PngFilter::kSub,
                                      PngFilter::kAverage, PngFilter::kPaeth};

std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  if (pb <= pc) return b;
  return c;
}

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void PutChunk(std::vector<std::uint8_t>& out, const char (&type)[5],
              const std::uint8_t* data, std::size_t length) {
  PutU32(out, static_cast<std::uint32_t>(length));
  const std::size_t type_at = out.size();
  out.insert(out.end(), type, type + 4);
  if (length != 0) out.insert(out.end(), data, data + length);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32_z(crc, out.data() + type_at, 4 + length);
  PutU32(out, static_cast<std::uint32_t>(crc));
}

// Owns a deflate stream so that every exit path ends it.
class Deflater {
 public:
  Deflater() = default;
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  ~Deflater() {
    if (initialised_) deflateEnd(&stream_);
  }

  int Init() {
    const int rc = deflateInit(&stream_, kCompressionLevel);
    initialised_ = rc == Z_OK;
    return rc;
  }

  // Compresses `input` (all of it) and appends the output to `out`;
  // Z_FINISH also ends the stream.
  int Feed(std::span<const std::uint8_t> input, int flush,
           std::vector<std::uint8_t>& out) {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      stream_.next_out = buffer_.data();
      stream_.avail_out = static_cast<uInt>(buffer_.size());
      const int rc = deflate(&stream_, flush);
      const std::size_t produced = buffer_.size() - stream_.avail_out;
      out.insert(out.end(), buffer_.data(), buffer_.data() + produced);
      if (rc == Z_STREAM_END) return Z_OK;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
      // A full output buffer may hide more output; otherwise deflate has
      // taken everything it was given.
      if (stream_.avail_out != 0) {
        if (flush == Z_FINISH) return Z_STREAM_ERROR;  // must have ended
        return Z_OK;
      }
    }
  }

 private:
  z_stream stream_{};
  bool initialised_ = false;
  std::array<std::uint8_t, kDeflateOutStep> buffer_{};
};

}  // namespace

std::uint8_t UnpremultiplyChannel(std::uint8_t channel, std::uint8_t alpha) {
  const double value = channel / (alpha / 255.0) + 0.5;
  if (value >= 255.0) return 255;
  return static_cast<std::uint8_t>(value);
}

void UnpremultiplyArgb32Row(const std::uint32_t* argb, std::uint32_t width,
                            std::uint8_t* rgba) {
  for (std::uint32_t x = 0; x < width; ++x, rgba += 4) {
    const std::uint32_t pixel = argb[x];
    const auto a = static_cast<std::uint8_t>(pixel >> 24);
    const auto r = static_cast<std::uint8_t>(pixel >> 16);
    const auto g = static_cast<std::uint8_t>(pixel >> 8);
    const auto b = static_cast<std::uint8_t>(pixel);
    if (a == 255) {
      rgba[0] = r;
      rgba[1] = g;
      rgba[2] = b;
      rgba[3] = 255;
    } else if (a == 0) {
      std::memset(rgba, 0, 4);
    } else {
      rgba[0] = UnpremultiplyChannel(r, a);
      rgba[1] = UnpremultiplyChannel(g, a);
      rgba[2] = UnpremultiplyChannel(b, a);
      rgba[3] = a;
    }
  }
}

void ApplyFilter(PngFilter filter, std::span<const std::uint8_t> previous,
                 std::span<const std::uint8_t> row, std::uint8_t* out) {
  const std::size_t n = row.size();
  const std::uint8_t* cur = row.data();
  const std::uint8_t* up = previous.data();
  switch (filter) {
    case PngFilter::kNone:
      std::memcpy(out, cur, n);
      return;
    case PngFilter::kSub:
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t left = i >= kBytesPerPixel ? cur[i - kBytesPerPixel] : 0;
        out[i] = static_cast<std::uint8_t>(cur[i] - left);
      }
      return;
    case PngFilter::kUp:
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
      }
      return;
    case PngFilter::kAverage:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned left = i >= kBytesPerPixel ? cur[i - kBytesPerPixel] : 0;
        out[i] = static_cast<std::uint8_t>(cur[i] - ((left + up[i]) >> 1));
      }
      return;
    case PngFilter::kPaeth:
      for (std::size_t i = 0; i < n; ++i) {
        const bool has_left = i >= kBytesPerPixel;
        const std::uint8_t left = has_left ? cur[i - kBytesPerPixel] : 0;
        const std::uint8_t up_left = has_left ? up[i - kBytesPerPixel] : 0;
        out[i] = static_cast<std::uint8_t>(cur[i] - Paeth(left, up[i], up_left));
      }
      return;
  }
}

std::uint64_t SignedMagnitudeSum(std::span<const std::uint8_t> bytes) {
  // At most 16384 x 4 bytes of 128 each, so 64 bits cannot overflow and no
  // saturation is needed.
  std::uint64_t sum = 0;
  for (const std::uint8_t b : bytes) {
    sum += static_cast<std::uint64_t>(std::abs(int{static_cast<std::int8_t>(b)}));
  }
  return sum;
}

std::span<const std::uint8_t> FilterRow(std::span<const std::uint8_t> previous,
                                        std::span<const std::uint8_t> row,
                                        FilterScratch& scratch) {
  const std::size_t n = row.size();
  scratch.best.resize(n + 1);
  scratch.trial.resize(n + 1);
  std::uint64_t best_sum = std::numeric_limits<std::uint64_t>::max();
  for (const PngFilter filter : kFilterOrder) {
    ApplyFilter(filter, previous, row, scratch.trial.data() + 1);
    const std::uint64_t sum =
        SignedMagnitudeSum(std::span(scratch.trial).subspan(1));
    if (sum <= best_sum) {
      best_sum = sum;
      scratch.trial[0] = static_cast<std::uint8_t>(filter);
      std::swap(scratch.best, scratch.trial);
      if (sum == 0) break;
    }
  }
  return scratch.best;
}

EncodeResult EncodePng(std::uint32_t width, std::uint32_t height,
                       RowSource& source, std::vector<std::uint8_t>* png) {
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    return EncodeResult::kFailed;
  }
  try {
    const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
    std::vector<std::uint8_t> previous(row_bytes, 0);
    std::vector<std::uint8_t> current(row_bytes, 0);
    FilterScratch scratch;
    std::vector<std::uint8_t> compressed;

    Deflater deflater;
    const int init = deflater.Init();
    if (init == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
    if (init != Z_OK) return EncodeResult::kFailed;
    for (std::uint32_t y = 0; y < height; ++y) {
      source.FillRow(y, current.data());
      const auto filtered = FilterRow(previous, current, scratch);
      const int rc = deflater.Feed(filtered, Z_NO_FLUSH, compressed);
      if (rc == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
      if (rc != Z_OK) return EncodeResult::kFailed;
      std::swap(previous, current);
    }
    const int rc = deflater.Feed({}, Z_FINISH, compressed);
    if (rc == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
    if (rc != Z_OK) return EncodeResult::kFailed;

    std::vector<std::uint8_t>& out = *png;
    out.clear();
    out.reserve(sizeof(kSignature) + 25 + compressed.size() + 12 + 12);
    out.insert(out.end(), std::begin(kSignature), std::end(kSignature));
    std::uint8_t header[13];
    const std::uint32_t sides[2] = {width, height};
    for (int i = 0; i < 2; ++i) {
      header[i * 4 + 0] = static_cast<std::uint8_t>(sides[i] >> 24);
      header[i * 4 + 1] = static_cast<std::uint8_t>(sides[i] >> 16);
      header[i * 4 + 2] = static_cast<std::uint8_t>(sides[i] >> 8);
      header[i * 4 + 3] = static_cast<std::uint8_t>(sides[i]);
    }
    header[8] = 8;    // bit depth
    header[9] = 6;    // colour type: RGBA
    header[10] = 0;   // compression method: deflate
    header[11] = 0;   // filter method: adaptive
    header[12] = 0;   // no interlace
    PutChunk(out, "IHDR", header, sizeof(header));
    for (std::size_t at = 0; at < compressed.size(); at += kMaxChunkData) {
      const std::size_t length = std::min(kMaxChunkData, compressed.size() - at);
      PutChunk(out, "IDAT", compressed.data() + at, length);
    }
    PutChunk(out, "IEND", nullptr, 0);
    return EncodeResult::kOk;
  } catch (const std::bad_alloc&) {
    return EncodeResult::kOutOfMemory;
  } catch (const std::length_error&) {
    return EncodeResult::kOutOfMemory;
  }
}

}  // namespace scrivette::rastrel
