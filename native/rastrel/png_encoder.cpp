#include "rastrel/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "rastrel/band_pool.h"
#include "rastrel/mapped_block.h"
#include "rastrel/owned.h"
#include "rastrel/pixel_size.h"

namespace scrivette::rastrel {
namespace {

constexpr int kCompressionLevel = 6;
constexpr std::size_t kBytesPerPixel = 4;
// Length, type and CRC around the data of a chunk.
constexpr std::size_t kChunkOverhead = 12;
constexpr std::size_t kHeaderLength = 13;
constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The order in which filters are tried; with ties going to the later one,
// this order decides which filter a flat row gets.
constexpr PngFilter kFilterOrder[] = {PngFilter::kUp, PngFilter::kSub,
                                      PngFilter::kAverage, PngFilter::kPaeth};

// Straight-alpha channel values by [alpha][premultiplied channel], worked
// out at compile time with the same double arithmetic as at run time (both
// round every operation to nearest), so a lookup gives exactly the formula.
// Alpha 0 maps every channel to 0 and alpha 255 keeps it.
using UnpremultiplyTable = std::array<std::array<std::uint8_t, 256>, 256>;

constexpr UnpremultiplyTable MakeUnpremultiplyTable() {
  UnpremultiplyTable table{};
  for (int c = 0; c < 256; ++c) table[255][c] = static_cast<std::uint8_t>(c);
  for (int a = 1; a < 255; ++a) {
    for (int c = 0; c < 256; ++c) {
      const double value = c / (a / 255.0) + 0.5;
      table[a][c] = value >= 255.0 ? 255 : static_cast<std::uint8_t>(value);
    }
  }
  return table;
}

constexpr UnpremultiplyTable kUnpremultiply = MakeUnpremultiplyTable();

void UnpremultiplyPixel(std::uint32_t pixel, std::uint8_t* rgba) {
  const auto alpha = static_cast<std::uint8_t>(pixel >> 24);
  const std::array<std::uint8_t, 256>& channel = kUnpremultiply[alpha];
  rgba[0] = channel[static_cast<std::uint8_t>(pixel >> 16)];
  rgba[1] = channel[static_cast<std::uint8_t>(pixel >> 8)];
  rgba[2] = channel[static_cast<std::uint8_t>(pixel)];
  rgba[3] = alpha;
}

// The PNG Paeth predictor, written with |p - a| = |b - c| and friends so
// that it compiles to selects rather than branches.
std::uint8_t Paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  const int pa = std::abs(int{b} - int{c});
  const int pb = std::abs(int{a} - int{c});
  const int pc = std::abs(int{a} + int{b} - 2 * int{c});
  const std::uint8_t b_or_c = pb <= pc ? b : c;
  return (pa <= pb && pa <= pc) ? a : b_or_c;
}

// One filtered byte from the byte x, its left neighbour a, the byte above b
// and the one above-left c. In the first pixel a and c are 0, which gives
// exactly the format's first-pixel rules: Sub keeps x, Average halves b and
// Paeth predicts b.
template <PngFilter kFilter>
std::uint8_t FilterByte(std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  if constexpr (kFilter == PngFilter::kNone) {
    return x;
  } else if constexpr (kFilter == PngFilter::kSub) {
    return static_cast<std::uint8_t>(x - a);
  } else if constexpr (kFilter == PngFilter::kUp) {
    return static_cast<std::uint8_t>(x - b);
  } else if constexpr (kFilter == PngFilter::kAverage) {
    return static_cast<std::uint8_t>(x - ((unsigned{a} + b) >> 1));
  } else {
    return static_cast<std::uint8_t>(x - Paeth(a, b, c));
  }
}

std::uint64_t Magnitude(std::uint8_t filtered) {
  return static_cast<std::uint64_t>(std::abs(int{static_cast<std::int8_t>(filtered)}));
}

#if defined(__SSE2__)
// Sixteen bytes at a time. The encoder filters the original rows, not its
// own output, so neighbouring bytes never depend on each other and every
// filter, Paeth included, works on whole vectors.

__m128i Load(const std::uint8_t* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

void Store(std::uint8_t* at, __m128i value) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(at), value);
}

// Lanes of `if_set` where `mask` is all ones, of `if_clear` elsewhere.
__m128i Select(__m128i mask, __m128i if_set, __m128i if_clear) {
  return _mm_or_si128(_mm_and_si128(mask, if_set), _mm_andnot_si128(mask, if_clear));
}

// |x - y| of unsigned bytes.
__m128i AbsDiff(__m128i x, __m128i y) {
  return _mm_or_si128(_mm_subs_epu8(x, y), _mm_subs_epu8(y, x));
}

// All ones where x <= y as unsigned bytes.
__m128i LessOrEqual(__m128i x, __m128i y) { return _mm_cmpeq_epi8(_mm_min_epu8(x, y), x); }

// The Paeth predictor in bytes, without widening: |p - a| = |b - c| and
// |p - b| = |a - c| fit a byte; |p - c| = |(b - c) + (a - c)| is their sum
// when a and b lie on the same side of c and their difference otherwise.
// The sum saturates at 255 only where it is above 255, and so above both
// of the others, which is all the comparisons ask.
__m128i PaethBlock(__m128i a, __m128i b, __m128i c) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pa = AbsDiff(b, c);
  const __m128i pb = AbsDiff(a, c);
  const __m128i b_not_above_c = _mm_cmpeq_epi8(_mm_subs_epu8(b, c), zero);
  const __m128i a_not_above_c = _mm_cmpeq_epi8(_mm_subs_epu8(a, c), zero);
  const __m128i same_side = _mm_cmpeq_epi8(b_not_above_c, a_not_above_c);
  const __m128i pc = Select(same_side, _mm_adds_epu8(pa, pb), AbsDiff(pa, pb));
  const __m128i take_a = _mm_and_si128(LessOrEqual(pa, pb), LessOrEqual(pa, pc));
  const __m128i b_or_c = Select(LessOrEqual(pb, pc), b, c);
  return Select(take_a, a, b_or_c);
}

template <PngFilter kFilter>
__m128i FilterBlock(__m128i x, __m128i a, __m128i b, __m128i c) {
  if constexpr (kFilter == PngFilter::kNone) {
    return x;
  } else if constexpr (kFilter == PngFilter::kSub) {
    return _mm_sub_epi8(x, a);
  } else if constexpr (kFilter == PngFilter::kUp) {
    return _mm_sub_epi8(x, b);
  } else if constexpr (kFilter == PngFilter::kAverage) {
    // The byte average rounds up; the filter rounds down, one less where
    // the sum is odd.
    const __m128i odd = _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1));
    return _mm_sub_epi8(x, _mm_sub_epi8(_mm_avg_epu8(a, b), odd));
  } else {
    return _mm_sub_epi8(x, PaethBlock(a, b, c));
  }
}

// Adds the magnitudes of sixteen filtered bytes read as signed values to
// the two 64-bit lanes of `sum`. min(f, -f) as unsigned bytes is |f|, with
// -128 giving 128.
__m128i AddMagnitudes(__m128i sum, __m128i filtered) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i magnitude = _mm_min_epu8(filtered, _mm_sub_epi8(zero, filtered));
  return _mm_add_epi64(sum, _mm_sad_epu8(magnitude, zero));
}

std::uint64_t LaneTotal(__m128i sum) {
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(sum)) +
         static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum, sum)));
}
#endif  // __SSE2__

// Filters n bytes of `cur` against `up` into `out`.
template <PngFilter kFilter>
void FilterWith(const std::uint8_t* up, const std::uint8_t* cur, std::size_t n,
                std::uint8_t* out) {
  std::size_t i = 0;
  for (const std::size_t head = std::min(n, kBytesPerPixel); i < head; ++i) {
    out[i] = FilterByte<kFilter>(cur[i], 0, up[i], 0);
  }
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    Store(out + i, FilterBlock<kFilter>(Load(cur + i), Load(cur + i - kBytesPerPixel),
                                        Load(up + i), Load(up + i - kBytesPerPixel)));
  }
#endif
  for (; i < n; ++i) {
    out[i] = FilterByte<kFilter>(cur[i], cur[i - kBytesPerPixel], up[i], up[i - kBytesPerPixel]);
  }
}

// The signed-magnitude sums of the Up, Sub, Average and Paeth results, in
// that order, in one pass that writes nothing: only the chosen filter is
// then written out.
std::array<std::uint64_t, 4> FilterSums(const std::uint8_t* up, const std::uint8_t* cur,
                                        std::size_t n) {
  std::array<std::uint64_t, 4> sums{};
  const auto add = [&sums](std::uint8_t x, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    sums[0] += Magnitude(FilterByte<PngFilter::kUp>(x, a, b, c));
    sums[1] += Magnitude(FilterByte<PngFilter::kSub>(x, a, b, c));
    sums[2] += Magnitude(FilterByte<PngFilter::kAverage>(x, a, b, c));
    sums[3] += Magnitude(FilterByte<PngFilter::kPaeth>(x, a, b, c));
  };
  std::size_t i = 0;
  for (const std::size_t head = std::min(n, kBytesPerPixel); i < head; ++i) {
    add(cur[i], 0, up[i], 0);
  }
#if defined(__SSE2__)
  __m128i up_sum = _mm_setzero_si128();
  __m128i sub_sum = _mm_setzero_si128();
  __m128i average_sum = _mm_setzero_si128();
  __m128i paeth_sum = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = Load(cur + i);
    const __m128i a = Load(cur + i - kBytesPerPixel);
    const __m128i b = Load(up + i);
    const __m128i c = Load(up + i - kBytesPerPixel);
    up_sum = AddMagnitudes(up_sum, FilterBlock<PngFilter::kUp>(x, a, b, c));
    sub_sum = AddMagnitudes(sub_sum, FilterBlock<PngFilter::kSub>(x, a, b, c));
    average_sum = AddMagnitudes(average_sum, FilterBlock<PngFilter::kAverage>(x, a, b, c));
    paeth_sum = AddMagnitudes(paeth_sum, FilterBlock<PngFilter::kPaeth>(x, a, b, c));
  }
  sums[0] += LaneTotal(up_sum);
  sums[1] += LaneTotal(sub_sum);
  sums[2] += LaneTotal(average_sum);
  sums[3] += LaneTotal(paeth_sum);
#endif
  for (; i < n; ++i) {
    add(cur[i], cur[i - kBytesPerPixel], up[i], up[i - kBytesPerPixel]);
  }
  return sums;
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

// The CRC of a chunk covers its type and data.
std::uint32_t ChunkCrc(const std::uint8_t* type_and_data, std::size_t data_length) {
  return libdeflate_crc32(0, type_and_data, data_length + 4);
}

bool AppendChunk(PngBuffer& out, const char (&type)[5], const std::uint8_t* data,
                 std::size_t length) {
  if (!AppendU32(out, static_cast<std::uint32_t>(length))) return false;
  const std::size_t type_at = out.size();
  return out.Append(type, 4) && (length == 0 || out.Append(data, length)) &&
         AppendU32(out, ChunkCrc(out.at(type_at), length));
}

// The zlib stream has been written in place at `data_at`, right after the
// 8 bytes kept for the first IDAT's length and type. Cuts it into chunks of
// at most `max_chunk` bytes and writes every length, type and CRC. Later
// pieces move up to make room for the chunk borders; moving the last one
// first means none is overwritten before it has moved. `out` must have
// room for the borders.
void FrameImageData(PngBuffer& out, std::size_t data_at, std::size_t length,
                    std::size_t max_chunk) {
  const std::size_t chunks = std::max<std::size_t>(1, (length + max_chunk - 1) / max_chunk);
  const std::size_t step = max_chunk + kChunkOverhead;
  const auto piece_length = [&](std::size_t j) {
    return std::min(max_chunk, length - j * max_chunk);
  };
  for (std::size_t j = chunks; j-- > 1;) {
    std::memmove(out.at(data_at + j * step), out.at(data_at + j * max_chunk), piece_length(j));
  }
  out.Commit((chunks - 1) * kChunkOverhead);
  for (std::size_t j = 0; j < chunks; ++j) {
    const std::size_t at = data_at + j * step;
    const std::size_t piece = piece_length(j);
    StoreU32(out.at(at - 8), static_cast<std::uint32_t>(piece));
    std::memcpy(out.at(at - 4), "IDAT", 4);
    // The last CRC goes after everything written so far; the others sit
    // where the next chunk's border begins.
    StoreU32(j + 1 < chunks ? out.at(at + piece) : out.spare(), ChunkCrc(out.at(at - 4), piece));
  }
  out.Commit(4);
}

void FreeBytes(std::uint8_t* bytes) { std::free(bytes); }

// A block of bytes: from malloc when small, else a mapped block of its own
// with its pages in place, since the filtered rows of a screen are
// megabytes and taking their pages one fault at a time costs more than
// filtering them.
class Bytes {
 public:
  static Bytes Allocate(std::size_t length) {
    Bytes bytes;
    if (length >= kHugeBlockBytes) {
      bytes.mapped_ = MappedBlock::Map(length);
      bytes.data_ = bytes.mapped_.data();
    } else {
      bytes.data_ = static_cast<std::uint8_t*>(std::malloc(length));
      bytes.allocated_.reset(bytes.data_);
    }
    return bytes;
  }

  std::uint8_t* get() const { return data_; }
  bool operator==(std::nullptr_t) const { return data_ == nullptr; }
  void reset() { *this = Bytes(); }

 private:
  std::uint8_t* data_ = nullptr;
  Owned<std::uint8_t, FreeBytes> allocated_;
  MappedBlock mapped_;
};

Bytes AllocateBytes(std::size_t length) { return Bytes::Allocate(length); }

// A block a thread keeps from one encode to the next, grown when asked for
// more: at least `bytes` with undefined contents, or null when memory runs
// out.
class KeptBlock {
 public:
  std::uint8_t* Grow(std::size_t bytes) {
    if (bytes > size_) {
      block_.reset();
      size_ = 0;
      block_ = AllocateBytes(bytes);
      if (block_ != nullptr) size_ = bytes;
    }
    return block_.get();
  }

 private:
  Bytes block_;
  std::size_t size_ = 0;
};

// Filtered rows of a screen of text stay below this (a 200 x 60 terminal
// at 14 px is about 1700 x 1100 pixels, 7.5 MB); a bigger image gets a
// buffer for the one call, so that no thread holds on to a large block.
constexpr std::size_t kKeptBufferBytes = std::size_t{8} << 20;

// The buffer for the filtered rows that each thread keeps from one encode
// to the next. Fresh memory costs a page fault for every 4 KiB written,
// which for a terminal screen came to a third of the encoding; kept, the
// buffer is mapped already. Renders run in parallel on the callers'
// threads, so each caller has its own (the helpers of a banded encode
// write into band scratch of their own instead), released when the thread
// ends. Returns at least `bytes` (at most kKeptBufferBytes) of memory with
// undefined contents, or null when memory runs out.
std::uint8_t* ThreadBuffer(std::size_t bytes) {
  thread_local KeptBlock kept;
  return kept.Grow(bytes);
}

// The size of the filtered-row buffer for an image `width` pixels wide and
// `height` rows high: every filtered row (type byte and bytes), then the
// two straight-alpha rows.
std::size_t FilteredBufferBytes(std::uint32_t width, std::uint32_t height) {
  const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
  return (row_bytes + 1) * height + 2 * row_bytes;
}

using CompressorPtr = Owned<libdeflate_compressor, libdeflate_free_compressor>;

// A compressor readied by WarmEncoder for the next thread that needs one.
std::mutex& SpareMutex() {
  static std::mutex mutex;
  return mutex;
}

CompressorPtr& SpareCompressor() {
  static CompressorPtr spare;
  return spare;
}

// The compressor each thread keeps, for the reason it keeps its buffer: a
// fresh one's tables are fresh pages, a few hundred kilobytes of them. A
// thread without one takes the readied spare when there is one. Null when
// memory runs out.
libdeflate_compressor* ThreadCompressor() {
  thread_local CompressorPtr kept;
  if (kept == nullptr) {
    {
      std::lock_guard lock(SpareMutex());
      kept = std::move(SpareCompressor());
    }
    if (kept == nullptr) kept.reset(libdeflate_alloc_compressor(kCompressionLevel));
  }
  return kept.get();
}

// A band is at least this many bytes of filtered rows: below it, handing
// the band to another thread costs more than compressing it.
constexpr std::size_t kMinBandBytes = 128 * 1024;

// Rows of text take several times longer to compress than rows of plain
// background, so an image is cut into more bands than there are threads:
// a thread that drew easy bands takes another while one works on a hard one.
constexpr std::size_t kBandsPerThread = 2;

// The two bytes that open a zlib stream at level 6: deflate with a 32 KiB
// window, the level field of level 6, and the check bits.
constexpr std::uint8_t kZlibHeader[2] = {0x78, 0x9C};
constexpr int kWindowBits = 15;
constexpr int kMemoryLevel = 8;
// What a sync flush may add to the worst case of a finished stream: an
// empty stored block after up to a byte of padding.
constexpr std::size_t kFlushBytes = 8;

// A raw deflate stream of zlib's, for one band at a time. Unlike
// libdeflate's whole-buffer compression, zlib can end a band on a byte
// boundary with the stream still open (a sync flush), so that bands
// compressed apart and laid end to end are one valid stream; and it takes
// its input a few rows at a time, so that no band needs its filtered rows
// all at once. Kept on the heap: the stream's state points back at the
// z_stream itself.
class BandStream {
 public:
  static std::unique_ptr<BandStream> Make() {
    std::unique_ptr<BandStream> stream(new (std::nothrow) BandStream());
    if (stream == nullptr ||
        deflateInit2(&stream->z_, kCompressionLevel, Z_DEFLATED, -kWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return nullptr;
    }
    stream->initialised_ = true;
    return stream;
  }
  BandStream(const BandStream&) = delete;
  BandStream& operator=(const BandStream&) = delete;
  ~BandStream() {
    if (initialised_) deflateEnd(&z_);
  }

  // The most a band of `length` bytes can take, its closing flush included.
  std::size_t Bound(std::size_t length) {
    return deflateBound(&z_, static_cast<uLong>(length)) + kFlushBytes;
  }

  // Starts a band's piece of the stream in `out`, which has room for
  // Bound() of the band's length.
  bool Start(std::uint8_t* out, std::size_t capacity) {
    if (deflateReset(&z_) != Z_OK) return false;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(capacity);
    capacity_ = capacity;
    return true;
  }

  // Compresses the next `length` bytes of the band. The band's last bytes
  // close its piece: the stream's end for the last band, a sync flush for
  // the others. False when zlib fails; within the bound it never runs out
  // of room, and room left after a flush means all is written out.
  bool Add(const std::uint8_t* in, std::size_t length, int flush) {
    z_.next_in = const_cast<Bytef*>(in);
    z_.avail_in = static_cast<uInt>(length);
    const int status = deflate(&z_, flush);
    return z_.avail_in == 0 && z_.avail_out != 0 &&
           status == (flush == Z_FINISH ? Z_STREAM_END : Z_OK);
  }

  std::size_t written() const { return capacity_ - z_.avail_out; }

  // Runs one small band through the stream, so that the tables it fills
  // in at every band already have their pages when the first real band
  // comes.
  void Warm() {
    static constexpr std::size_t kSampleBytes = 64 * 1024;
    const std::unique_ptr<std::uint8_t[]> sample(new (std::nothrow) std::uint8_t[kSampleBytes]);
    const std::size_t bound = Bound(kSampleBytes);
    const std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[bound]);
    if (sample == nullptr || out == nullptr) return;
    for (std::size_t i = 0; i < kSampleBytes; ++i) sample[i] = static_cast<std::uint8_t>(i % 251);
    if (Start(out.get(), bound)) Add(sample.get(), kSampleBytes, Z_SYNC_FLUSH);
    warmed_ = true;
  }
  bool warmed() const { return warmed_; }

 private:
  BandStream() = default;
  z_stream z_{};
  std::size_t capacity_ = 0;
  bool initialised_ = false;
  bool warmed_ = false;
};

// A helper readies its scratch memory for rows up to this long (a screen
// up to 2048 pixels wide); a longer one grows it at its first band.
constexpr std::size_t kPreparedRowBytes = 2048 * kBytesPerPixel;

// Filtered rows go to the compressor in pieces of about this size, small
// enough to stay in the cache between filtering and compressing.
constexpr std::size_t kPieceBytes = 32 * 1024;

// The rows of a piece of a band for rows of `row_bytes`: at least one.
std::size_t PieceRows(std::size_t row_bytes) {
  return std::max<std::size_t>(1, kPieceBytes / (row_bytes + 1));
}

// What a band needs besides its stream: a piece of filtered rows and the
// two straight-alpha rows, the current one and the one above.
std::size_t BandScratchBytes(std::size_t row_bytes) {
  return PieceRows(row_bytes) * (row_bytes + 1) + 2 * row_bytes;
}

// The band scratch memory each thread keeps, at least `bytes` of it with
// undefined contents; null when memory runs out.
std::uint8_t* ThreadBandScratch(std::size_t bytes) {
  thread_local KeptBlock kept;
  return kept.Grow(bytes);
}

// A warmed band stream readied by StartEncoderHelpers for the next render
// thread that has none.
std::unique_ptr<BandStream>& SpareBandStream() {
  static std::unique_ptr<BandStream> spare;
  return spare;
}

// The band stream each thread keeps; a thread without one takes the
// readied spare when `take_spare` and there is one. Null when memory runs
// out.
BandStream* ThreadBandStream(bool take_spare = true) {
  thread_local std::unique_ptr<BandStream> kept;
  if (kept == nullptr) {
    if (take_spare) {
      std::lock_guard lock(SpareMutex());
      kept = std::move(SpareBandStream());
    }
    if (kept == nullptr) kept = BandStream::Make();
  }
  return kept.get();
}

// Readies the calling thread for bands of rows up to `row_bytes` long: its
// stream, warmed, and its scratch memory, touched. A helper makes a stream
// of its own and leaves the spare to a render thread.
void ReadyBandThread(std::size_t row_bytes, bool helper) {
  if (BandStream* const stream = ThreadBandStream(!helper); stream != nullptr && !stream->warmed()) {
    stream->Warm();
  }
  const std::size_t bytes = BandScratchBytes(row_bytes);
  if (std::uint8_t* const scratch = ThreadBandScratch(bytes)) std::memset(scratch, 0, bytes);
}

// Filters rows [first, end) of the image into their places in `filtered`;
// `scratch` holds two straight-alpha rows.
void FilterRows(RowSource& source, std::size_t row_bytes, std::uint32_t first, std::uint32_t end,
                std::uint8_t* filtered, std::uint8_t* scratch) {
  const std::size_t stride = row_bytes + 1;
  std::uint8_t* previous = scratch;
  std::uint8_t* current = scratch + row_bytes;
  if (first == 0) {
    std::memset(previous, 0, row_bytes);
  } else {
    source.FillRow(first - 1, previous);
  }
  for (std::uint32_t y = first; y < end; ++y) {
    source.FillRow(y, current);
    FilterRow({previous, row_bytes}, {current, row_bytes}, filtered + y * stride);
    std::swap(previous, current);
  }
}

// One band of rows, and where its piece of the stream goes.
struct Band {
  std::uint32_t first_row = 0;
  std::uint32_t end_row = 0;
  std::uint8_t* out = nullptr;
  std::size_t capacity = 0;
  std::size_t length = 0;
  std::uint32_t adler = 1;
  EncodeResult result = EncodeResult::kOk;
  // Anything else the row source threw, handed on to the caller.
  std::exception_ptr error;
};

// Filters and compresses each band on whichever thread takes it, a piece
// of rows at a time.
class BandEncode final : public BandJob {
 public:
  BandEncode(RowSource& source, std::size_t row_bytes, std::span<Band> bands)
      : BandJob(bands.size()), source_(source), row_bytes_(row_bytes), bands_(bands) {}

  void RunBand(std::size_t index) override {
    Band& band = bands_[index];
    try {
      band.result = Encode(band, index + 1 == bands_.size());
    } catch (const std::bad_alloc&) {
      band.result = EncodeResult::kOutOfMemory;
    } catch (const std::length_error&) {
      band.result = EncodeResult::kOutOfMemory;
    } catch (...) {
      band.error = std::current_exception();
    }
  }

 private:
  EncodeResult Encode(Band& band, bool last) {
    const std::size_t stride = row_bytes_ + 1;
    const std::size_t piece_rows = PieceRows(row_bytes_);
    std::uint8_t* const piece = ThreadBandScratch(BandScratchBytes(row_bytes_));
    BandStream* const stream = ThreadBandStream();
    if (piece == nullptr || stream == nullptr) return EncodeResult::kOutOfMemory;
    if (!stream->Start(band.out, band.capacity)) return EncodeResult::kFailed;
    std::uint8_t* previous = piece + piece_rows * stride;
    std::uint8_t* current = previous + row_bytes_;
    if (band.first_row == 0) {
      std::memset(previous, 0, row_bytes_);
    } else {
      source_.FillRow(band.first_row - 1, previous);
    }
    std::uint32_t adler = 1;
    std::size_t rows = 0;
    for (std::uint32_t y = band.first_row; y < band.end_row; ++y) {
      source_.FillRow(y, current);
      FilterRow({previous, row_bytes_}, {current, row_bytes_}, piece + rows * stride);
      std::swap(previous, current);
      if (++rows < piece_rows && y + 1 < band.end_row) continue;
      const int flush = y + 1 < band.end_row ? Z_NO_FLUSH : (last ? Z_FINISH : Z_SYNC_FLUSH);
      adler = libdeflate_adler32(adler, piece, rows * stride);
      if (!stream->Add(piece, rows * stride, flush)) return EncodeResult::kFailed;
      rows = 0;
    }
    band.adler = adler;
    band.length = stream->written();
    return EncodeResult::kOk;
  }

  RowSource& source_;
  std::size_t row_bytes_;
  std::span<Band> bands_;
};

// How many bands an image is cut into: one for each thread that can take
// one, as long as each band is worth handing over.
std::size_t ChooseBands(std::uint32_t width, std::uint32_t height) {
  const std::size_t raw_bytes = (std::size_t{width} * kBytesPerPixel + 1) * height;
  if (raw_bytes < 2 * kMinBandBytes) return 1;
  const std::size_t threads = BandPool::Shared().helpers() + 1;
  return std::max<std::size_t>(1, std::min({kBandsPerThread * threads, raw_bytes / kMinBandBytes,
                                            std::size_t{height}}));
}

// Room for the whole file, its zlib stream at most `bound` bytes in chunks
// of at most `max_image_data_chunk`, then the signature, the image header
// and the length and type of the first image data chunk; false when memory
// runs out.
bool StartFile(PngBuffer& out, std::uint32_t width, std::uint32_t height, std::size_t bound,
               std::size_t max_image_data_chunk) {
  const std::size_t most_chunks = bound / max_image_data_chunk + 1;
  if (!out.Reserve(sizeof(kSignature) + kChunkOverhead + kHeaderLength + bound +
                   most_chunks * kChunkOverhead + kChunkOverhead)) {
    return false;
  }
  std::uint8_t header[kHeaderLength];
  StoreU32(header, width);
  StoreU32(header + 4, height);
  header[8] = 8;    // bit depth
  header[9] = 6;    // colour type: RGBA
  header[10] = 0;   // compression method: deflate
  header[11] = 0;   // filter method: adaptive
  header[12] = 0;   // no interlace
  return out.Append(kSignature, sizeof(kSignature)) &&
         AppendChunk(out, "IHDR", header, sizeof(header)) && out.Append("\0\0\0\0IDAT", 8);
}

}  // namespace

void PrepareBandThread() { ReadyBandThread(kPreparedRowBytes, true); }

void StartEncoderHelpers() {
  BandPool::Shared();
  {
    std::lock_guard lock(SpareMutex());
    if (SpareBandStream() != nullptr) return;
  }
  std::unique_ptr<BandStream> stream = BandStream::Make();
  if (stream == nullptr) return;
  stream->Warm();
  std::lock_guard lock(SpareMutex());
  if (SpareBandStream() == nullptr) SpareBandStream() = std::move(stream);
}

void WarmEncoder() {
  {
    std::lock_guard lock(SpareMutex());
    if (SpareCompressor() != nullptr) return;
  }
  CompressorPtr compressor(libdeflate_alloc_compressor(kCompressionLevel));
  if (compressor == nullptr) return;
  // One small compression runs through the code and the tables that every
  // compression starts by filling in, so that the real one finds their
  // pages in place. Its input has repeats, as filtered rows do, so that
  // the match finder is taken, not the path for short or plain data.
  static constexpr std::size_t kSampleBytes = 64 * 1024;
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), kSampleBytes);
  const std::unique_ptr<std::uint8_t[]> sample(new (std::nothrow) std::uint8_t[kSampleBytes]);
  const std::unique_ptr<std::uint8_t[]> out(new (std::nothrow) std::uint8_t[bound]);
  if (sample == nullptr || out == nullptr) return;
  for (std::size_t i = 0; i < kSampleBytes; ++i) sample[i] = static_cast<std::uint8_t>(i % 251);
  libdeflate_zlib_compress(compressor.get(), sample.get(), kSampleBytes, out.get(), bound);
  std::lock_guard lock(SpareMutex());
  if (SpareCompressor() == nullptr) SpareCompressor() = std::move(compressor);
}

void ReadyEncoder(std::uint32_t width, std::uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return;
  const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
  if (ChooseBands(width, height) > 1) {
    ReadyBandThread(row_bytes, false);
    return;
  }
  const std::size_t buffer_bytes = FilteredBufferBytes(width, height);
  if (buffer_bytes <= kKeptBufferBytes) ThreadBuffer(buffer_bytes);
  ThreadCompressor();
}

void ReadyEncoderAhead() { ReadyBandThread(kPreparedRowBytes, false); }

std::uint8_t UnpremultiplyChannel(std::uint8_t channel, std::uint8_t alpha) {
  return kUnpremultiply[alpha][channel];
}

void UnpremultiplyArgb32Row(const std::uint32_t* argb, std::uint32_t width,
                            std::uint8_t* rgba) {
  std::uint32_t x = 0;
#if defined(__SSE2__)
  // Four pixels at a time; a run of opaque pixels, the bulk of a terminal
  // screen, only swaps red and blue.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  const __m128i green_alpha = _mm_set1_epi32(static_cast<int>(0xFF00FF00u));
  const __m128i low_byte = _mm_set1_epi32(0xFF);
  for (; x + 4 <= width; x += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(argb + x));
    const __m128i opaque = _mm_cmpeq_epi32(_mm_and_si128(pixels, alpha), alpha);
    if (_mm_movemask_epi8(opaque) != 0xFFFF) {
      for (std::uint32_t k = x; k < x + 4; ++k) UnpremultiplyPixel(argb[k], rgba + 4 * k);
      continue;
    }
    const __m128i red = _mm_and_si128(_mm_srli_epi32(pixels, 16), low_byte);
    const __m128i blue = _mm_slli_epi32(_mm_and_si128(pixels, low_byte), 16);
    const __m128i swapped =
        _mm_or_si128(_mm_and_si128(pixels, green_alpha), _mm_or_si128(red, blue));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rgba + 4 * x), swapped);
  }
#endif
  for (; x < width; ++x) UnpremultiplyPixel(argb[x], rgba + 4 * x);
}

void ApplyFilter(PngFilter filter, std::span<const std::uint8_t> previous,
                 std::span<const std::uint8_t> row, std::uint8_t* out) {
  const std::uint8_t* up = previous.data();
  const std::uint8_t* cur = row.data();
  const std::size_t n = row.size();
  switch (filter) {
    case PngFilter::kNone: FilterWith<PngFilter::kNone>(up, cur, n, out); break;
    case PngFilter::kSub: FilterWith<PngFilter::kSub>(up, cur, n, out); break;
    case PngFilter::kUp: FilterWith<PngFilter::kUp>(up, cur, n, out); break;
    case PngFilter::kAverage: FilterWith<PngFilter::kAverage>(up, cur, n, out); break;
    case PngFilter::kPaeth: FilterWith<PngFilter::kPaeth>(up, cur, n, out); break;
  }
}

std::uint64_t SignedMagnitudeSum(std::span<const std::uint8_t> bytes) {
  // At most 16384 x 4 bytes of 128 each, so 64 bits cannot overflow and no
  // saturation is needed.
  std::uint64_t sum = 0;
  for (const std::uint8_t b : bytes) sum += Magnitude(b);
  return sum;
}

PngFilter ChooseFilter(std::span<const std::uint8_t> previous,
                       std::span<const std::uint8_t> row) {
  // Up sums to 0 exactly when the row repeats the one above; the search
  // stops there, and a comparison finds it sooner than filtering.
  if (std::equal(row.begin(), row.end(), previous.begin())) return PngFilter::kUp;
  const std::array<std::uint64_t, 4> sums = FilterSums(previous.data(), row.data(), row.size());
  // Sums stay below 2^23 (65536 bytes of at most 128), so they never reach
  // the point where they would have to saturate.
  std::size_t best = 0;
  for (std::size_t k = 1; k < sums.size() && sums[best] != 0; ++k) {
    if (sums[k] <= sums[best]) best = k;
  }
  return kFilterOrder[best];
}

PngFilter FilterRow(std::span<const std::uint8_t> previous,
                    std::span<const std::uint8_t> row, std::uint8_t* out) {
  const PngFilter filter = ChooseFilter(previous, row);
  out[0] = static_cast<std::uint8_t>(filter);
  ApplyFilter(filter, previous, row, out + 1);
  return filter;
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
                       RowSource& source, PngBuffer* png,
                       std::size_t max_image_data_chunk) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) {
    return EncodeResult::kFailed;
  }
  return EncodePngInBands(width, height, ChooseBands(width, height), source, png,
                          max_image_data_chunk);
}

EncodeResult EncodePngInBands(std::uint32_t width, std::uint32_t height, std::size_t bands,
                              RowSource& source, PngBuffer* png,
                              std::size_t max_image_data_chunk) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide || bands == 0 ||
      max_image_data_chunk == 0 || max_image_data_chunk > kMaxChunkData) {
    return EncodeResult::kFailed;
  }
  bands = std::min<std::size_t>(bands, height);
  PngBuffer& out = *png;
  out.Clear();
  const std::size_t row_bytes = std::size_t{width} * kBytesPerPixel;
  const std::size_t stride = row_bytes + 1;
  const std::size_t raw_bytes = stride * height;

  if (bands == 1) {
    // The compressor takes its whole input at once, so every filtered row
    // (type byte and bytes) goes into one buffer; the straight-alpha rows
    // are only ever two, the current one and the one above, kept after it.
    const std::size_t buffer_bytes = FilteredBufferBytes(width, height);
    Bytes one_off;
    std::uint8_t* filtered = nullptr;
    if (buffer_bytes <= kKeptBufferBytes) {
      filtered = ThreadBuffer(buffer_bytes);
    } else {
      one_off = AllocateBytes(buffer_bytes);
      filtered = one_off.get();
    }
    if (filtered == nullptr) return EncodeResult::kOutOfMemory;
    try {
      FilterRows(source, row_bytes, 0, height, filtered, filtered + raw_bytes);
    } catch (const std::bad_alloc&) {
      return EncodeResult::kOutOfMemory;
    } catch (const std::length_error&) {
      return EncodeResult::kOutOfMemory;
    }
    libdeflate_compressor* const compressor = ThreadCompressor();
    if (compressor == nullptr) return EncodeResult::kOutOfMemory;
    // The worst case is reserved so that the stream is written in place;
    // pages past what it really takes are never touched, and the block is
    // shrunk to its exact size at the end.
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor, raw_bytes);
    if (!StartFile(out, width, height, bound, max_image_data_chunk)) {
      return EncodeResult::kOutOfMemory;
    }
    const std::size_t data_at = out.size();
    const std::size_t length =
        libdeflate_zlib_compress(compressor, filtered, raw_bytes, out.spare(), bound);
    if (length == 0) return EncodeResult::kFailed;  // cannot happen within the bound
    one_off.reset();
    out.Commit(length);
    FrameImageData(out, data_at, length, max_image_data_chunk);
    if (!AppendChunk(out, "IEND", nullptr, 0)) return EncodeResult::kOutOfMemory;
    return EncodeResult::kOk;
  }

  // Each band's piece is written at a place of its own in the output, as
  // far along as the worst cases of the bands before it, then moved down
  // against the one before. Only the pages the pieces reach are touched.
  BandStream* const stream = ThreadBandStream();
  if (stream == nullptr) return EncodeResult::kOutOfMemory;
  std::vector<Band> band_list;
  try {
    band_list.resize(bands);
  } catch (const std::bad_alloc&) {
    return EncodeResult::kOutOfMemory;
  }
  std::size_t pieces_bound = 0;
  for (std::size_t j = 0; j < bands; ++j) {
    Band& band = band_list[j];
    band.first_row = static_cast<std::uint32_t>(height * j / bands);
    band.end_row = static_cast<std::uint32_t>(height * (j + 1) / bands);
    band.capacity = stream->Bound(std::size_t{band.end_row - band.first_row} * stride);
    pieces_bound += band.capacity;
  }
  const std::size_t bound = sizeof(kZlibHeader) + pieces_bound + 4;
  if (!StartFile(out, width, height, bound, max_image_data_chunk)) {
    return EncodeResult::kOutOfMemory;
  }
  const std::size_t data_at = out.size();
  if (!out.Append(kZlibHeader, sizeof(kZlibHeader))) return EncodeResult::kOutOfMemory;
  std::size_t place = 0;
  for (Band& band : band_list) {
    band.out = out.spare() + place;
    place += band.capacity;
  }

  BandEncode job(source, row_bytes, band_list);
  BandPool::Shared().Run(job);

  for (const Band& band : band_list) {
    if (band.error) std::rethrow_exception(band.error);
  }
  for (const Band& band : band_list) {
    if (band.result != EncodeResult::kOk) return band.result;
  }
  std::uint32_t adler = 1;
  std::size_t length = sizeof(kZlibHeader);
  for (const Band& band : band_list) {
    std::memmove(out.spare(), band.out, band.length);
    out.Commit(band.length);
    length += band.length;
    const auto band_bytes = static_cast<z_off_t>(std::size_t{band.end_row - band.first_row} * stride);
    adler = static_cast<std::uint32_t>(adler32_combine(adler, band.adler, band_bytes));
  }
  StoreU32(out.spare(), adler);
  out.Commit(4);
  length += 4;
  FrameImageData(out, data_at, length, max_image_data_chunk);
  if (!AppendChunk(out, "IEND", nullptr, 0)) return EncodeResult::kOutOfMemory;
  return EncodeResult::kOk;
}

}  // namespace scrivette::rastrel
