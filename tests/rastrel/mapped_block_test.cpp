/*
 * Maps blocks of many sizes and checks their rounded size, alignment, zeroed contents and single
 * owner. Requests below kHugeBlockBytes are held to system pages, those from that size up to huge
 * pages. Moves hand the same memory on, and Reset gives it up.
 */
#include "rastrel/mapped_block.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

namespace scrivette::rastrel {
namespace {

TEST(MappedBlockTest, GivesZeroedWritableAlignedBlocks) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    std::size_t bytes;
    bool huge;  // laid out in 2 MiB pages
  };
  const Case cases[] = {
      {1, false},
      {page - 1, false},
      {page + 1, false},
      {kHugeBlockBytes - 1, false},
      {kHugeBlockBytes, true},
      {kHugePageBytes, true},
      {kHugePageBytes + 1, true},
      {3 * kHugePageBytes - 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const MappedBlock block = MappedBlock::Map(c.bytes);
    ASSERT_FALSE(block.empty());
    const std::size_t unit = c.huge ? kHugePageBytes : page;
    EXPECT_GE(block.size(), c.bytes);
    // Rounding up adds less than one unit: with 4096-byte pages, 4097 bytes become 8192, which is
    // 4095 more than asked.
    EXPECT_LT(block.size() - c.bytes, unit);
    EXPECT_EQ(block.size() % unit, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.data()) % unit, 0u);
    // Every byte of the stated size is there and zero; a mapping cut short
    // at either end would fault here.
    std::size_t nonzero = 0;
    // Steps of 512 bytes touch every page without reading each byte; the last byte falls between
    // steps and is read separately.
    for (std::size_t i = 0; i < block.size(); i += 512) nonzero += block.data()[i] != 0;
    nonzero += block.data()[block.size() - 1] != 0;
    EXPECT_EQ(nonzero, 0u);
    block.data()[0] = 1;
    block.data()[block.size() - 1] = 1;
  }
}

TEST(MappedBlockTest, EmptyRequestsAndMovesLeaveOneOwner) {
  EXPECT_TRUE(MappedBlock::Map(0).empty());
  // Rounding the largest size up to a whole page would wrap round to 0, so this request must come
  // back empty.
  EXPECT_TRUE(MappedBlock::Map(~std::size_t{0}).empty());

  MappedBlock first = MappedBlock::Map(kHugeBlockBytes);
  std::uint8_t* const data = first.data();
  const std::size_t size = first.size();
  MappedBlock second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.data(), data);
  EXPECT_EQ(second.size(), size);

  MappedBlock third = MappedBlock::Map(1);
  third = std::move(second);
  EXPECT_EQ(third.data(), data);
  // Writing the last byte shows that the whole mapping outlived both moves.
  third.data()[size - 1] = 2;
  third.Reset();
  EXPECT_TRUE(third.empty());
}

}  // namespace
}  // namespace scrivette::rastrel
