// PNG encoder for straight-alpha RGBA rasters: IHDR, IDAT, IEND and nothing
// else; a zlib stream at level 6; one adaptive filter per row. A small image
// is compressed whole by libdeflate; a larger one in bands of rows on
// several threads by zlib, the bands' pieces joined into one stream.
#ifndef SCRIVETTE_NATIVE_RASTREL_PNG_ENCODER_H_
#define SCRIVETTE_NATIVE_RASTREL_PNG_ENCODER_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace scrivette::rastrel {

// PNG row filter types.
enum class PngFilter : std::uint8_t {
  kNone = 0,
  kSub = 1,
  kUp = 2,
  kAverage = 3,
  kPaeth = 4,
};

// Produces the image one row at a time: the encoder keeps two straight-alpha
// rows a band, and its only full-size buffer holds the filtered rows, so a
// 1 GiB raster never needs a full straight-alpha copy besides.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // Writes row `y` as width x 4 bytes of straight-alpha RGBA. Called from
  // several threads at once for different bands, and more than once for
  // the row above a band, so it must only read the image. It must not
  // encode another image itself: an encode uses buffers its thread keeps.
  virtual void FillRow(std::uint32_t y, std::uint8_t* rgba) = 0;
};

enum class EncodeResult { kOk, kOutOfMemory, kFailed };

// A growable byte block from malloc, so that the finished PNG can be shrunk
// in place and handed across the C interface, where free() releases it.
// Growth reports failure instead of throwing.
class PngBuffer {
 public:
  PngBuffer() = default;
  PngBuffer(const PngBuffer&) = delete;
  PngBuffer& operator=(const PngBuffer&) = delete;
  ~PngBuffer();

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

  // Makes room for `extra` more bytes; false when memory runs out.
  bool Reserve(std::size_t extra);
  bool Append(const void* bytes, std::size_t length);
  // Room after the bytes written so far, for writers that fill in place.
  std::uint8_t* spare() { return data_ + size_; }
  std::size_t spare_size() const { return capacity_ - size_; }
  void Commit(std::size_t length) { size_ += length; }
  std::uint8_t* at(std::size_t offset) { return data_ + offset; }

  void Clear();
  // Shrinks the block to its exact size and gives it up; null when the
  // shrink fails (the buffer then still owns the block).
  std::uint8_t* Release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Straight alpha from one premultiplied channel: c / (a / 255) + 0.5,
// limited to 0..255 and truncated; 0 at alpha 0, the channel itself at 255.
std::uint8_t UnpremultiplyChannel(std::uint8_t channel, std::uint8_t alpha);

// Converts one row of native-endian premultiplied ARGB32 pixels (the cairo
// image format) to straight RGBA bytes. Opaque pixels keep their channels;
// fully transparent ones become four zero bytes.
void UnpremultiplyArgb32Row(const std::uint32_t* argb, std::uint32_t width,
                            std::uint8_t* rgba);

// Filters `row` against `previous` (all zero for the first row) with one
// filter; `out` receives row.size() bytes, without the filter type byte.
void ApplyFilter(PngFilter filter, std::span<const std::uint8_t> previous,
                 std::span<const std::uint8_t> row, std::uint8_t* out);

// The adaptive choice: tries Up, Sub, Average and Paeth in this order, keeps
// the smallest sum of the filtered bytes read as signed values (a later
// filter wins a tie) and stops early at a sum of 0. "No filter" is never
// chosen.
PngFilter ChooseFilter(std::span<const std::uint8_t> previous,
                       std::span<const std::uint8_t> row);

// Writes the filter type byte of ChooseFilter followed by the row filtered
// with it: row.size() + 1 bytes to `out`. Returns the filter.
PngFilter FilterRow(std::span<const std::uint8_t> previous,
                    std::span<const std::uint8_t> row, std::uint8_t* out);

// Sum of the bytes read as signed 8-bit values, by magnitude.
std::uint64_t SignedMagnitudeSum(std::span<const std::uint8_t> bytes);

// The data of one chunk is at most this long: chunk lengths are 31-bit
// numbers.
inline constexpr std::size_t kMaxChunkData = 0x7FFFFFFF;

// Readies a compressor, made and run once, for the next encode on a thread
// that has none yet, which takes it over: a thread with time to spare
// calls this so that the first encode of a process does not start cold.
// Does nothing while a readied one waits; EncodePng does without.
void WarmEncoder();

// Starts the helper threads of banded encodes, if not started yet, and
// readies a band stream for the first render thread that encodes in bands.
// The shared library's cairo loader calls it once cairo is in place, so
// that the render itself does not wait for threads to start.
void StartEncoderHelpers();

// Readies the calling thread to encode a width x height image soon: starts
// the helper threads and readies the buffers and compressor the thread will
// use for it. A render calls this while it waits for the font database.
void ReadyEncoder(std::uint32_t width, std::uint32_t height);

// Readies the calling thread to encode an image of a size not known yet, as
// ReadyEncoder does for a banded image of rows up to 2048 pixels: a render
// that waits for cairo calls this meanwhile.
void ReadyEncoderAhead();

// Encodes a width x height image (each side 1..16384) from `source`.
// `png` receives the whole file, replacing what it held. The image data is
// split into IDAT chunks of at most `max_image_data_chunk` bytes
// (1..kMaxChunkData); no image of the allowed size needs more than one at
// the default, so only tests pass a smaller limit.
EncodeResult EncodePng(std::uint32_t width, std::uint32_t height,
                       RowSource& source, PngBuffer* png,
                       std::size_t max_image_data_chunk = kMaxChunkData);

// EncodePng with the band count chosen by the caller instead of by the
// image's size and the threads at hand: `bands` (at least 1; more than the
// rows count as one a row) bands of consecutive rows, as even as whole rows
// allow. One band is compressed whole.
EncodeResult EncodePngInBands(std::uint32_t width, std::uint32_t height, std::size_t bands,
                              RowSource& source, PngBuffer* png,
                              std::size_t max_image_data_chunk = kMaxChunkData);

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_PNG_ENCODER_H_
