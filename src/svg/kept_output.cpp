/*
 * Packs a stream of events into blocks in memory and hands a prefix of it back in order. Events
 * collect in an open buffer, each behind its length; once that buffer reaches kBlockBytes it
 * becomes a block, deflated where that makes it smaller. Replay walks the blocks oldest first and
 * then the open buffer, so events not yet sealed are replayed too.
 */
#include "svg/kept_output.h"

#include <libdeflate.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "common/varint.h"

namespace scrivette::svg {

namespace {

// The fastest level: the output is compressed while it is recorded, and a
// terminal's output is repetitive enough that more effort buys little.
constexpr int kLevel = 1;

void PutLength(std::string& out, size_t length) {
  char bytes[varint::kMaxBytes<size_t>];
  out.append(bytes, varint::Put(bytes, length));
}

// Reads the length at `at` and moves `at` past it, until a byte without the high bit. The bytes AC
// 02 give 0x2C | 2 << 7 = 300. The shift limit ends the loop after ten bytes, the most a 64-bit
// length needs.
size_t GetLength(const char*& at, const char* end) {
  size_t length = 0;
  for (unsigned shift = 0; at < end && shift < 64; shift += 7) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return length;
  }
  throw std::logic_error("A kept output block is cut short.");
}

}  // namespace

KeptOutput::KeptOutput() = default;

KeptOutput::~KeptOutput() {
  if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

// An event is never split: the size is checked after the append, so a block may exceed kBlockBytes
// by most of its last event.
void KeptOutput::Add(std::string_view data) {
  if (open_.empty()) open_.reserve(kBlockBytes + 16);
  PutLength(open_, data.size());
  open_.append(data);
  ++open_events_;
  ++count_;
  if (open_.size() >= kBlockBytes) Seal();
}

void KeptOutput::Seal() {
  // Also keeps the size minus one below from wrapping round on an empty buffer.
  if (open_events_ == 0) return;
  if (compressor_ == nullptr) {
    compressor_ = libdeflate_alloc_compressor(kLevel);
    if (compressor_ == nullptr) throw std::bad_alloc();
  }
  if (scratch_size_ < open_.size()) {
    scratch_ = std::make_unique_for_overwrite<char[]>(open_.size());
    scratch_size_ = open_.size();
  }
  // Nothing is gained from a block that does not shrink: it stays as it is.
  const size_t packed = libdeflate_deflate_compress(compressor_, open_.data(), open_.size(),
                                                    scratch_.get(), open_.size() - 1);
  Block block;
  block.size = open_.size();
  block.events = open_events_;
  // libdeflate returns 0 when the result does not fit the space given, here one byte less than the
  // input, so 0 marks a block kept raw.
  block.compressed = packed != 0;
  block.stored = block.compressed ? packed : open_.size();
  block.bytes = std::make_unique_for_overwrite<char[]>(block.stored);
  std::memcpy(block.bytes.get(), block.compressed ? scratch_.get() : open_.data(), block.stored);
  stored_ += block.stored;
  blocks_.push_back(std::move(block));
  open_.clear();
  open_events_ = 0;
  // A block of one huge event leaves no huge buffers behind.
  if (open_.capacity() > 2 * kBlockBytes) open_.shrink_to_fit();
  if (scratch_size_ > 2 * kBlockBytes) {
    scratch_.reset();
    scratch_size_ = 0;
  }
}

void KeptOutput::Replay(size_t count,
                        const std::function<void(std::string_view)>& each) const {
  // Counts down the captured `count`, so the limit carries over from one block to the next.
  auto feed = [&](const char* at, const char* end) {
    while (count > 0 && at < end) {
      const size_t length = GetLength(at, end);
      // The view points into the buffer being read and holds only during the call: the next block
      // may overwrite or free it.
      each(std::string_view(at, length));
      at += length;
      --count;
    }
  };
  libdeflate_decompressor* decompressor = nullptr;
  std::unique_ptr<char[]> raw;
  size_t raw_size = 0;
  struct Free {
    // A reference, because the decompressor is allocated only at the first compressed block. It is
    // freed on the early return and when `each` throws as well.
    libdeflate_decompressor*& d;
    ~Free() {
      if (d != nullptr) libdeflate_free_decompressor(d);
    }
  } free_decompressor{decompressor};
  for (const Block& block : blocks_) {
    if (count == 0) return;
    if (!block.compressed) {
      feed(block.bytes.get(), block.bytes.get() + block.size);
      continue;
    }
    if (decompressor == nullptr) {
      decompressor = libdeflate_alloc_decompressor();
      if (decompressor == nullptr) throw std::bad_alloc();
    }
    if (raw_size < block.size) {
      raw = std::make_unique_for_overwrite<char[]>(block.size);
      raw_size = block.size;
    }
    // With a null pointer for the actual size, libdeflate reports success only if the output is
    // exactly block.size bytes.
    if (libdeflate_deflate_decompress(decompressor, block.bytes.get(), block.stored, raw.get(),
                                      block.size, nullptr) != LIBDEFLATE_SUCCESS) {
      throw std::logic_error("A kept output block does not decompress.");
    }
    feed(raw.get(), raw.get() + block.size);
  }
  feed(open_.data(), open_.data() + open_.size());
}

size_t KeptOutput::MemoryBytes() const {
  return stored_ + blocks_.capacity() * sizeof(Block) + open_.capacity() + scratch_size_;
}

// The compressor and the scratch buffer stay for the next recording, so MemoryBytes need not drop
// to 0.
void KeptOutput::clear() {
  blocks_.clear();
  open_.clear();
  open_events_ = 0;
  stored_ = 0;
  count_ = 0;
}

}  // namespace scrivette::svg
