// The large buffers of a render (the raster, the filtered rows) in
// anonymous mappings of their own, zeroed and with their pages in place.
//
// On the virtual machines these renders run on, the program's first touch of
// each fresh page costs a trip to the host even when the kernel populated the
// mapping beforehand: for a terminal screen, a few thousand pages, which took
// longer than drawing and compressing it. A block of 2 MiB pages takes one
// such trip per 2 MiB instead of one per 4 KiB, so a large block is aligned
// to 2 MiB, advised for transparent huge pages and populated through that
// advice. Where the kernel has no huge page to give (or is set never to give
// one), the same block is populated in small pages, as before.
#ifndef SCRIVETTE_NATIVE_RASTREL_MAPPED_BLOCK_H_
#define SCRIVETTE_NATIVE_RASTREL_MAPPED_BLOCK_H_

#include <cstddef>
#include <cstdint>

namespace scrivette::rastrel {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// From this length on a block is laid out in huge pages. A smaller buffer
// would waste most of its 2 MiB; below it a block takes small pages.
inline constexpr std::size_t kHugeBlockBytes = 256 * 1024;

class MappedBlock {
 public:
  MappedBlock() = default;
  MappedBlock(MappedBlock&& other) noexcept;
  MappedBlock& operator=(MappedBlock&& other) noexcept;
  MappedBlock(const MappedBlock&) = delete;
  MappedBlock& operator=(const MappedBlock&) = delete;
  ~MappedBlock();

  // At least `bytes` (> 0) zero bytes; an empty block when memory runs out.
  static MappedBlock Map(std::size_t bytes);

  std::uint8_t* data() const { return data_; }
  // The mapped length: `bytes` rounded up to whole pages (huge pages for a
  // large block), all of it usable.
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }
  void Reset();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_MAPPED_BLOCK_H_
