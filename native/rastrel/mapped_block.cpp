#include "rastrel/mapped_block.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

namespace scrivette::rastrel {
namespace {

std::size_t RoundUp(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

std::size_t SmallPageBytes() {
  static const std::size_t page = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

void* MapAnonymous(std::size_t bytes, int extra_flags) {
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

// A mapping of `length` (a multiple of kHugePageBytes) that starts on a
// huge-page boundary: more is reserved, and the ends around the aligned
// part are given back.
std::uint8_t* MapAligned(std::size_t length) {
  auto* reserved = static_cast<std::uint8_t*>(MapAnonymous(length + kHugePageBytes, 0));
  if (reserved == nullptr) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(reserved);
  const std::size_t head = RoundUp(start, kHugePageBytes) - start;
  if (head != 0) ::munmap(reserved, head);
  const std::size_t tail = kHugePageBytes - head;
  if (tail != 0) ::munmap(reserved + head + length, tail);
  return reserved + head;
}

}  // namespace

MappedBlock::MappedBlock(MappedBlock&& other) noexcept { *this = std::move(other); }

MappedBlock& MappedBlock::operator=(MappedBlock&& other) noexcept {
  if (this != &other) {
    Reset();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  return *this;
}

MappedBlock::~MappedBlock() { Reset(); }

void MappedBlock::Reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

MappedBlock MappedBlock::Map(std::size_t bytes) {
  MappedBlock block;
  if (bytes == 0 || bytes > std::numeric_limits<std::size_t>::max() / 2) return block;
  if (bytes < kHugeBlockBytes) {
    const std::size_t length = RoundUp(bytes, SmallPageBytes());
    block.data_ = static_cast<std::uint8_t*>(MapAnonymous(length, MAP_POPULATE));
    if (block.data_ != nullptr) block.size_ = length;
    return block;
  }
  const std::size_t length = RoundUp(bytes, kHugePageBytes);
  std::uint8_t* data = MapAligned(length);
  if (data == nullptr) return block;
  block.data_ = data;
  block.size_ = length;
  // Both calls only advise: a kernel without huge pages refuses the first
  // and still maps small ones, and one without populating advice (before
  // 5.14) refuses the second and lets the pages come at their first touch.
  // Only a populate that ran out of memory is a failure: the render would
  // otherwise meet the same shortage half-way through its drawing.
  ::madvise(data, length, MADV_HUGEPAGE);
  if (::madvise(data, length, MADV_POPULATE_WRITE) != 0 && errno == ENOMEM) block.Reset();
  return block;
}

}  // namespace scrivette::rastrel
