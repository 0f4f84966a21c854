// Byte-level facts of the minifs layout: tags, marks, the object header, block records,
// the checksum and the compressor.
#include <gtest/gtest.h>
#include <zlib.h>

#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Checks each on-media structure against literal bytes or an independent library, so a change of
// layout shows up even when encoder and decoder still agree with each other. Tags, the object
// header and the block record are built in memory, encoded and compared byte by byte. The checksum
// is compared with zlib's, and the compressor is run forward and back with its failure paths. No
// volume is mounted and the tests share no state.
Bytes bytes_of(const minifs_PageTags& t) { return Bytes(t.b.begin(), t.b.end()); }

TEST(MinifsLayout, TagsAndMarksByteForByte) {
  struct Case {
    const char* name;
    minifs_PageTags tags;
    Bytes expected;
  };
  // The first word, low byte first, packs 20 bits of chunk, 2 of serial and 10 of byte count. In
  // the data page 0x7D200003 gives chunk 3, and 0x7D2 splits into serial 2 and 500 bytes. The
  // second word starts with 18 bits of object id: 0xFFFD2345 gives 0x12345, its upper bits left at
  // one.
  const Case cases[] = {
      {"header page, object 5, serial 1", minifs_PageTags::chunk(0, 1, kHeaderByteCount, 5),
       {0x00, 0x00, 0xD0, 0xFF, 0x05, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"data page, chunk 3, serial 2, 500 bytes, object 0x12345",
       minifs_PageTags::chunk(3, 2, 500, 0x12345),
       {0x03, 0x00, 0x20, 0x7D, 0x45, 0x23, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"deletion mark", minifs_PageTags::deletion_mark(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF}},
      {"retirement mark", minifs_PageTags::retirement_mark(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bytes_of(c.tags), c.expected);
  }
  // Each field is filled to its top or just below it, so a bit spilling into a neighbour would
  // alter another value. The ecc and spare bits stay all ones.
  minifs_PageTags t = minifs_PageTags::chunk(0xFFFFF, 3, 0x3FF, 0x3FFFE);
  EXPECT_EQ(t.chunkId(), 0xFFFFFu);
  EXPECT_EQ(t.serialNumber(), 3u);
  EXPECT_EQ(t.byteCount(), 0x3FFu);
  EXPECT_EQ(t.objectId(), 0x3FFFEu);
  EXPECT_EQ(t.ecc(), 0xFFFu);
  EXPECT_EQ(t.unusedStuff(), 3u);
}

TEST(MinifsLayout, ObjectHeaderFieldOffsets) {
  minifs_ObjectHeader h;
  h.flag_head = 0x5A;
  std::memcpy(h.name, "abc", 3);
  h.pad1[0] = 0x11;
  // The words use different bytes throughout, so a swapped field or a wrong byte order cannot pass
  // unnoticed.
  h.yst_mode = 0x01020304;
  h.yst_uid = 0x05060708;
  h.yst_gid = 0x090A0B0C;
  h.yst_atime = 0x0D0E0F10;
  h.yst_mtime = 0x11121314;
  h.yst_ctime = 0x15161718;
  h.objectSize = 0x191A1B1C;
  h.rawFileSize = 0x1D1E1F20;
  h.type = MINIFS_OBJECT_TYPE_SYMLINK;
  h.parent_obj_id = 0x21222324;
  h.equiv_id = -2;
  h.alias[0] = 'L';
  h.alias[159] = 0x77;
  h.flag_end = 0x5A;
  h.pad2[2] = 0x33;
  std::uint8_t b[kObjectHeaderBytes];
  h.encode(b);
  EXPECT_EQ(b[0], 0x5A);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 1), 3), "abc");
  EXPECT_EQ(b[4], 0);  // zero padding of the name
  EXPECT_EQ(b[34], 0x11);
  const std::pair<std::size_t, std::uint32_t> words[] = {
      {36, 0x01020304}, {40, 0x05060708}, {44, 0x090A0B0C}, {48, 0x0D0E0F10},
      {52, 0x11121314}, {56, 0x15161718}, {60, 0x191A1B1C}, {64, 0x1D1E1F20},
      {68, 2},          {72, 0x21222324}, {76, 0xFFFFFFFE}};
  for (auto [at, v] : words) {
    SCOPED_TRACE(at);
    EXPECT_EQ(load_le32(b + at), v);
  }
  EXPECT_EQ(b[80], 'L');
  EXPECT_EQ(b[239], 0x77);
  EXPECT_EQ(b[240], 0x5A);
  EXPECT_EQ(b[243], 0x33);
  std::uint8_t again[kObjectHeaderBytes];
  // Decoding and encoding again must also carry the padding bytes set above, or the 0x11 and 0x33
  // would be lost.
  minifs_ObjectHeader::decode(b).encode(again);
  EXPECT_EQ(std::memcmp(b, again, sizeof b), 0);
}

TEST(MinifsLayout, BlockRecordHeader) {
  block_info bi;
  bi.magic = kBlockMagic;
  bi.crc = 0xA1B2C3D4;
  bi.comprSize = 0x1234;
  bi.sizeLow = block_info::check_byte(0x1234);
  bi.is_compress = 1;
  std::uint8_t b[kBlockInfoBytes];
  bi.encode(b);
  // The check byte of 0x1234 is 0x26, which equals 0x12 xor 0x34.
  const Bytes expected{0xCD, 0xAB, 0x00, 0x00, 0xD4, 0xC3, 0xB2, 0xA1, 0x34, 0x12, 0x26, 0x01};
  EXPECT_EQ(Bytes(b, b + 12), expected);
}

TEST(MinifsLayout, ChecksumMatchesZlib) {
  for (std::size_t n : {0u, 1u, 7u, 500u, 8192u}) {
    SCOPED_TRACE(n);
    Bytes v = test::pattern(n, static_cast<std::uint32_t>(n));
    EXPECT_EQ(minifs_crc32(0, v.data(), n), static_cast<std::uint32_t>(::crc32(0, v.data(), static_cast<uInt>(n))));
  }
  EXPECT_EQ(minifs_countBitsTable[0], 0);
  EXPECT_EQ(minifs_countBitsTable[0xFF], 8);
  EXPECT_EQ(minifs_countBitsTable[0xA5], 4);
}

TEST(MinifsLayout, CompressorRoomAndRoundTrip) {
  Bytes zeros(8192, 0), out(8192), back(8192);
  // The length goes in as the room available and comes back as the bytes used, so it is reset
  // before each call.
  std::size_t len = out.size();
  ASSERT_EQ(minifs_compress(out.data(), &len, zeros.data(), zeros.size()), 0);
  EXPECT_LT(len, 100u);
  EXPECT_EQ(out[0], 0x78);  // a zlib stream
  std::size_t blen = back.size();
  ASSERT_EQ(minifs_uncompress(back.data(), &blen, out.data(), len), 0);
  EXPECT_EQ(blen, 8192u);
  EXPECT_EQ(back, zeros);
  // Random bytes do not fit in the room left (8192 - 12).
  Bytes rnd = test::pattern(8192, 9);
  len = out.size();
  EXPECT_EQ(minifs_compress(out.data(), &len, rnd.data(), rnd.size()), -1);
  // A stream cut short is a data error.
  len = out.size();
  ASSERT_EQ(minifs_compress(out.data(), &len, zeros.data(), zeros.size()), 0);
  blen = back.size();
  // A zlib stream ends in a four-byte Adler-32, so losing three bytes damages the trailer even if
  // the data itself decodes.
  EXPECT_EQ(minifs_uncompress(back.data(), &blen, out.data(), len - 3), -1);
}

}  // namespace
}  // namespace romsmith::minifs
