// Byte helpers: the sticky short read of ByteReader, ranges that cannot wrap, reserved slots.
#include "common/bytes.h"

#include <gtest/gtest.h>

namespace romsmith {
namespace {

TEST(ByteReader, StopsAtFirstShortReadAndReturnsZeros) {
  const std::uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05};
  ByteReader in(ByteView(raw, sizeof raw), Endian::big);
  EXPECT_EQ(in.u32(), 0x01020304u);
  EXPECT_FALSE(in.failed());
  EXPECT_EQ(in.u16(), 0u);
  EXPECT_TRUE(in.failed());
  EXPECT_EQ(in.u8(), 0u);  // stays failed, does not move
  ByteReader le(ByteView(raw, sizeof raw), Endian::little);
  EXPECT_EQ(le.u16(), 0x0201u);
}

TEST(ByteView, ContainsCannotWrap) {
  std::vector<std::uint8_t> v(16);
  ByteView b(v);
  EXPECT_TRUE(b.contains(0, 16));
  EXPECT_TRUE(b.contains(16, 0));
  EXPECT_FALSE(b.contains(17, 0));
  EXPECT_FALSE(b.contains(8, SIZE_MAX));
  EXPECT_FALSE(b.contains(SIZE_MAX, 2));
}

TEST(ByteWriter, PatchesReservedSlots) {
  std::vector<std::uint8_t> out;
  ByteWriter w(out, Endian::little);
  std::size_t slot = w.reserve_u32();
  w.u16(0xBEEF);
  w.patch_u32(slot, 0x11223344);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE}));
}

}  // namespace
}  // namespace romsmith
