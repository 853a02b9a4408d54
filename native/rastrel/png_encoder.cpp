#include "rastrel/png_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "rastrel/pixel_size.h"

namespace scrivette::rastrel {
namespace {

constexpr int kCompressionLevel = 6;
constexpr std::size_t kBytesPerPixel = 4;
// A chunk length is a 31-bit number. zlib's worst case for the largest
// raster (its deflateBound for default parameters) stays below it, so the
// image data always fits one IDAT chunk.
constexpr std::uint64_t kMaxChunkData = 0x7FFFFFFF;
constexpr std::uint64_t kMaxRawBytes = kMaxSide * (std::uint64_t{kMaxSide} * 4 + 1);
static_assert(kMaxRawBytes + ((kMaxRawBytes + 7) >> 3) + ((kMaxRawBytes + 63) >> 6) + 5 + 6 <
              kMaxChunkData);
// Filtered screens of text compress to a fifth or less; room for a quarter
// of the raw size covers most images without growing.
constexpr std::size_t kInitialCompressedGuess = 4;
constexpr std::size_t kMinOutputRoom = 64 * 1024;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The order in which filters are tried; with ties going to the later one,
// this order decides which filter a flat row gets.
constexpr PngFilter kFilterOrder[] = {PngFilter::kUp, PngFilter::kSub,
                                      PngFilter::kAverage, PngFilter::kPaeth};

// The PNG Paeth predictor, written with |p - a| = |b - c| and friends so
// that it compiles to selects rather than branches.
std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  const std::uint8_t b_or_c = pb <= pc ? b : c;
  return (pa <= pb && pa <= pc) ? a : b_or_c;
}

void StoreU32(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

bool AppendU32(PngBuffer& out, std::uint32_t v) {
  std::uint8_t bytes[4];
  StoreU32(bytes, v);
  return out.Append(bytes, 4);
}

// The CRC of a chunk covers its type and data, which sit one after the
// other from `type_at`.
bool AppendCrc(PngBuffer& out, std::size_t type_at) {
  const uLong crc = crc32_z(crc32(0L, Z_NULL, 0), out.at(type_at), out.size() - type_at);
  return AppendU32(out, static_cast<std::uint32_t>(crc));
}

bool AppendChunk(PngBuffer& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t length) {
  if (!AppendU32(out, static_cast<std::uint32_t>(length))) return false;
  const std::size_t type_at = out.size();
  return out.Append(type, 4) && (length == 0 || out.Append(data, length)) &&
         AppendCrc(out, type_at);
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

  // Compresses `input` (all of it) straight into `out`; Z_FINISH also
  // ends the stream. Z_MEM_ERROR when `out` cannot grow.
  int Feed(std::span<const std::uint8_t> input, int flush, PngBuffer& out) {
    stream_.next_in = const_cast<Bytef*>(input.data());
    stream_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      if (out.spare_size() < kMinOutputRoom / 4 && !out.Reserve(kMinOutputRoom)) {
        return Z_MEM_ERROR;
      }
      const std::size_t room =
          std::min<std::size_t>(out.spare_size(), std::numeric_limits<uInt>::max());
      stream_.next_out = out.spare();
      stream_.avail_out = static_cast<uInt>(room);
      const int rc = deflate(&stream_, flush);
      out.Commit(room - stream_.avail_out);
      if (rc == Z_STREAM_END) return Z_OK;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return rc;
      // A full output area may hide more output; otherwise deflate has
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

namespace {

std::uint64_t Magnitude(std::uint8_t filtered) {
  return static_cast<std::uint64_t>(std::abs(int{static_cast<std::int8_t>(filtered)}));
}

// Filters one row and returns the signed-magnitude sum of the result in
// the same pass. The first pixel has no left neighbour and is done apart,
// so the main loops carry no branch and the compiler can vectorise them.
std::uint64_t FilterAndSum(PngFilter filter, const std::uint8_t* up, const std::uint8_t* cur,
                           std::size_t n, std::uint8_t* out) {
  const std::size_t head = std::min(n, kBytesPerPixel);
  std::uint64_t sum = 0;
  switch (filter) {
    case PngFilter::kNone:
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = cur[i];
        sum += Magnitude(out[i]);
      }
      break;
    case PngFilter::kSub:
      for (std::size_t i = 0; i < head; ++i) {
        out[i] = cur[i];
        sum += Magnitude(out[i]);
      }
      for (std::size_t i = head; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - kBytesPerPixel]);
        sum += Magnitude(out[i]);
      }
      break;
    case PngFilter::kUp:
      for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
        sum += Magnitude(out[i]);
      }
      break;
    case PngFilter::kAverage:
      for (std::size_t i = 0; i < head; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - (up[i] >> 1));
        sum += Magnitude(out[i]);
      }
      for (std::size_t i = head; i < n; ++i) {
        const unsigned average = (unsigned{cur[i - kBytesPerPixel]} + up[i]) >> 1;
        out[i] = static_cast<std::uint8_t>(cur[i] - average);
        sum += Magnitude(out[i]);
      }
      break;
    case PngFilter::kPaeth:
      // Without a left neighbour the predictor is the byte above.
      for (std::size_t i = 0; i < head; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - up[i]);
        sum += Magnitude(out[i]);
      }
      for (std::size_t i = head; i < n; ++i) {
        const std::uint8_t predicted =
            Paeth(cur[i - kBytesPerPixel], up[i], up[i - kBytesPerPixel]);
        out[i] = static_cast<std::uint8_t>(cur[i] - predicted);
        sum += Magnitude(out[i]);
      }
      break;
  }
  return sum;
}

}  // namespace

void ApplyFilter(PngFilter filter, std::span<const std::uint8_t> previous,
                 std::span<const std::uint8_t> row, std::uint8_t* out) {
  FilterAndSum(filter, previous.data(), row.data(), row.size(), out);
}

std::uint64_t SignedMagnitudeSum(std::span<const std::uint8_t> bytes) {
  // At most 16384 x 4 bytes of 128 each, so 64 bits cannot overflow and no
  // saturation is needed.
  std::uint64_t sum = 0;
  for (const std::uint8_t b : bytes) sum += Magnitude(b);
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
    const std::uint64_t sum =
        FilterAndSum(filter, previous.data(), row.data(), n, scratch.trial.data() + 1);
    if (sum <= best_sum) {
      best_sum = sum;
      scratch.trial[0] = static_cast<std::uint8_t>(filter);
      std::swap(scratch.best, scratch.trial);
      if (sum == 0) break;
    }
  }
  return scratch.best;
}

PngBuffer::~PngBuffer() { std::free(data_); }

bool PngBuffer::Reserve(std::size_t extra) {
  if (capacity_ - size_ >= extra) return true;
  if (extra > std::numeric_limits<std::size_t>::max() / 2 - size_) return false;
  const std::size_t wanted = std::max(size_ + extra, capacity_ * 2);
  void* grown = std::realloc(data_, wanted);
  if (grown == nullptr) return false;
  data_ = static_cast<std::uint8_t*>(grown);
  capacity_ = wanted;
  return true;
}

bool PngBuffer::Append(const void* bytes, std::size_t length) {
  if (!Reserve(length)) return false;
  std::memcpy(data_ + size_, bytes, length);
  size_ += length;
  return true;
}

void PngBuffer::Clear() {
  std::free(data_);
  data_ = nullptr;
  size_ = capacity_ = 0;
}

std::uint8_t* PngBuffer::Release() {
  if (size_ == 0) return nullptr;
  if (capacity_ != size_) {
    void* exact = std::realloc(data_, size_);
    if (exact == nullptr) return nullptr;
    data_ = static_cast<std::uint8_t*>(exact);
    capacity_ = size_;
  }
  std::uint8_t* block = data_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return block;
}

EncodeResult EncodePng(std::uint32_t width, std::uint32_t height,
                       RowSource& source, PngBuffer* png) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return EncodeResult::kFailed;
  }
  PngBuffer& out = *png;
  out.Clear();
  try {
    const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
    std::vector<std::uint8_t> previous(row_bytes, 0);
    std::vector<std::uint8_t> current(row_bytes, 0);
    FilterScratch scratch;

    std::uint8_t header[13];
    StoreU32(header, width);
    StoreU32(header + 4, height);
    header[8] = 8;    // bit depth
    header[9] = 6;    // colour type: RGBA
    header[10] = 0;   // compression method: deflate
    header[11] = 0;   // filter method: adaptive
    header[12] = 0;   // no interlace
    const std::size_t raw_bytes = (row_bytes + 1) * height;
    if (!out.Reserve(raw_bytes / kInitialCompressedGuess + kMinOutputRoom) ||
        !out.Append(kSignature, sizeof(kSignature)) ||
        !AppendChunk(out, "IHDR", header, sizeof(header))) {
      return EncodeResult::kOutOfMemory;
    }

    // The IDAT length is known only at the end; its place is kept.
    const std::size_t length_at = out.size();
    if (!AppendU32(out, 0) || !out.Append("IDAT", 4)) return EncodeResult::kOutOfMemory;
    const std::size_t data_at = out.size();
    Deflater deflater;
    const int init = deflater.Init();
    if (init == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
    if (init != Z_OK) return EncodeResult::kFailed;
    for (std::uint32_t y = 0; y < height; ++y) {
      source.FillRow(y, current.data());
      const auto filtered = FilterRow(previous, current, scratch);
      const int rc = deflater.Feed(filtered, Z_NO_FLUSH, out);
      if (rc == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
      if (rc != Z_OK) return EncodeResult::kFailed;
      std::swap(previous, current);
    }
    const int rc = deflater.Feed({}, Z_FINISH, out);
    if (rc == Z_MEM_ERROR) return EncodeResult::kOutOfMemory;
    if (rc != Z_OK) return EncodeResult::kFailed;
    const std::size_t data_length = out.size() - data_at;
    if (data_length > kMaxChunkData) return EncodeResult::kFailed;  // see static_assert
    StoreU32(out.at(length_at), static_cast<std::uint32_t>(data_length));
    if (!AppendCrc(out, length_at + 4) || !AppendChunk(out, "IEND", nullptr, 0)) {
      return EncodeResult::kOutOfMemory;
    }
    return EncodeResult::kOk;
  } catch (const std::bad_alloc&) {
    return EncodeResult::kOutOfMemory;
  } catch (const std::length_error&) {
    return EncodeResult::kOutOfMemory;
  }
}

}  // namespace scrivette::rastrel
