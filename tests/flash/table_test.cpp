// Partition tables of every version: layout bytes, round trips, old revisions, names,
// the partition limit and the current geometry.
#include "flash/table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/checksum.h"
#include "support/test_support.h"

namespace romsmith::flash {
namespace {

// Fills three entries with values that mostly differ by index, so a field written to the wrong
// entry or offset shows up. Entry 2, for example, gets total size 0x30000, start 0x40000 and id
// 12.
partition_table three_partitions(std::uint32_t magic) {
  partition_table t{};
  t.magic = magic;
  t.count = 3;
  // Revision 102 has its checksum verified and its ids and flags read; the test of old revisions
  // below shows that 100 and 101 do not.
  t.version = 102;
  t.write_protect = 1;
  t.crc32_enable = 1;
  const char* names[] = {"BOOT", "TABLE", "ROOT"};
  for (int i = 0; i < 3; ++i) {
    partition_info& p = t.tables[i];
    std::strncpy(p.name, names[i], 8);
    p.total_size = 0x10000u * static_cast<std::uint32_t>(i + 1);
    p.used_size = 0x100u + static_cast<std::uint32_t>(i);
    p.reserved_size = 0x20u * static_cast<std::uint32_t>(i);
    p.start_addr = 0x20000u * static_cast<std::uint32_t>(i);
    p.file_system_type = static_cast<std::int8_t>(i == 2 ? 2 : 0);
    p.mode = static_cast<std::int8_t>(i % 2);
    p.id = static_cast<std::uint8_t>(10 + i);
    p.update_tags = 3;
    p.crc32 = 0xA0B0C0D0u + static_cast<std::uint32_t>(i);
    p.version = static_cast<std::uint16_t>(0x0102 + i);
    // The two flags are set for different entries, so a reader that mixed them up would fail.
    p.crc32_enable = static_cast<std::int8_t>(i != 1);
    p.write_protect = static_cast<std::int8_t>(i == 0);
  }
  return t;
}

TEST(PartitionTable, Version1LayoutBytes) {
  partition_table t = three_partitions(kMagicV1);
  std::vector<std::uint8_t> d(512, 0);
  ASSERT_EQ(flash_table_write(&t, d.data(), d.size()), 0);
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_EQ(d[1], 0xBC);
  EXPECT_EQ(d[2], 0xDE);
  EXPECT_EQ(d[3], 0xFA);
  EXPECT_EQ(d[4], 3);
  // Entries are 24 bytes from offset 5, so three of them end at 5 + 3 * 24 = 77. The room for
  // twelve ends at 293, and the nine unused slots in between must be 0xFF.
  for (std::size_t i = 77; i <= 292; ++i) ASSERT_EQ(d[i], 0xFF) << i;
  // 0x66 is 102, the table revision.
  EXPECT_EQ(d[507], 0x66);
  // The checksum covers everything before its own four bytes, is stored big-endian, and is also
  // put back into the table structure by the write.
  std::uint32_t crc = crc32(d.data(), 508);
  EXPECT_EQ(load_be32(d.data() + 508), crc);
  EXPECT_EQ(t.crc_verify, crc);
  // entry 2 of version 1: name, total, used, start, fs, flags
  const std::uint8_t* e = d.data() + 5 + 2 * 24;
  EXPECT_EQ(std::memcmp(e, "ROOT\0\0\0\0", 8), 0);
  EXPECT_EQ(load_be32(e + 8), 0x30000u);
  EXPECT_EQ(load_be32(e + 12), 0x102u);
  EXPECT_EQ(load_be32(e + 16), 0x40000u);
  EXPECT_EQ(e[20], 2);
  EXPECT_EQ(e[21], 0x80);       // crc32_enable, mode 0
  EXPECT_EQ(e[22], 12);         // write_protect 0, id 12
  EXPECT_EQ(e[23], 3);
  // Partition versions and checksums are kept in arrays of their own after the entries. Entry 2 is
  // at 2 * 2 = 4 in the first and at 2 * 4 = 8 in the second.
  EXPECT_EQ(load_be16(d.data() + 293 + 4), 0x0104);
  EXPECT_EQ(load_be32(d.data() + 413 + 8), 0xA0B0C0D2u);
  EXPECT_EQ(d[505], 1);  // write_protect
  EXPECT_EQ(d[506], 1);  // crc32_enable
}

TEST(PartitionTable, RoundTripAllVersions) {
  // Holds the read and write functions of one table version, so the same loop checks all three
  // formats.
  struct V { int version; std::uint32_t magic; std::size_t size;
             int (*write)(partition_table*, std::uint8_t*, std::size_t);
             int (*read)(partition_table*, const std::uint8_t*, std::size_t); };
  const V versions[] = {{1, kMagicV1, 512, flash_table_write, flash_table_read},
                        {2, kMagicV2, 1024, flash_table_v2_write, flash_table_v2_read},
                        {4, kMagicV4, 3072, flash_table_v4_write, flash_table_v4_read}};
  for (const V& v : versions) {
    SCOPED_TRACE(v.version);
    partition_table t = three_partitions(v.magic);
    std::vector<std::uint8_t> d(v.size);
    ASSERT_EQ(v.write(&t, d.data(), d.size()), 0);
    partition_table r{};
    ASSERT_EQ(v.read(&r, d.data(), d.size()), 0);
    EXPECT_EQ(r.magic, v.magic);
    EXPECT_EQ(r.count, 3);
    EXPECT_EQ(r.crc_verify, t.crc_verify);
    for (int i = 0; i < 3; ++i) {
      const partition_info& a = t.tables[i];
      const partition_info& b = r.tables[i];
      EXPECT_STREQ(b.name, a.name);
      EXPECT_EQ(b.total_size, a.total_size);
      EXPECT_EQ(b.used_size, a.used_size);
      EXPECT_EQ(b.start_addr, a.start_addr);
      // Version 1 has no place for the reserved size, so it reads back as 0 and the whole
      // partition counts as usable. In versions 2 and 4, entry 2 has 0x30000 - 0x40 = 0x2FFC0
      // usable bytes.
      EXPECT_EQ(b.reserved_size, v.version == 1 ? 0u : a.reserved_size);
      EXPECT_EQ(b.partition_size, v.version == 1 ? a.total_size : a.total_size - a.reserved_size);
      EXPECT_EQ(b.file_system_type, a.file_system_type);
      EXPECT_EQ(b.mode, a.mode);
      EXPECT_EQ(b.id, a.id);
      EXPECT_EQ(b.write_protect, a.write_protect);
      EXPECT_EQ(b.crc32_enable, a.crc32_enable);
      EXPECT_EQ(b.update_tags, a.update_tags);
      EXPECT_EQ(b.crc32, a.crc32);
      EXPECT_EQ(b.version, a.version);
    }
    // one byte short: refused, buffer untouched
    std::vector<std::uint8_t> shorter(v.size - 1, 0x11);
    EXPECT_EQ(v.write(&t, shorter.data(), shorter.size()), -1);
    EXPECT_EQ(shorter, std::vector<std::uint8_t>(v.size - 1, 0x11));
    EXPECT_EQ(v.read(&r, d.data(), v.size - 1), -1);
    // a flipped payload byte fails the checksum test
    d[6] ^= 1;
    // A checksum mismatch returns 1, which callers can tell from the -1 for a buffer that is too
    // short.
    EXPECT_EQ(v.read(&r, d.data(), d.size()), 1);
  }
}

TEST(PartitionTable, OldRevisionsSkipChecksumAndFlags) {
  // The revision is kept as a signed byte, so 0x80 and 0xFF become -128 and -1 and count as older
  // than 102, not newer.
  for (std::uint8_t rev : {std::uint8_t{100}, std::uint8_t{101}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
    SCOPED_TRACE(rev);
    partition_table t = three_partitions(kMagicV2);
    t.version = static_cast<std::int8_t>(rev);
    std::vector<std::uint8_t> d(1024);
    ASSERT_EQ(flash_table_v2_write(&t, d.data(), d.size()), 0);
    d[1023] ^= 0xFF;  // damage the stored checksum
    partition_table r{};
    EXPECT_EQ(flash_table_v2_read(&r, d.data(), d.size()), 0);
    for (int i = 0; i < 3; ++i) {
      // For old revisions the stored ids 10 to 12 are ignored and each entry gets its index
      // instead. Write protection reads as 0 although entry 0 was written with it on.
      EXPECT_EQ(r.tables[i].id, i);
      EXPECT_EQ(r.tables[i].write_protect, 0);
    }
  }
}

TEST(PartitionTable, EightCharacterNameReadsAsSeven) {
  partition_table t = three_partitions(kMagicV1);
  // Fills all eight bytes and leaves no null byte. The reader must keep only seven characters so
  // that the name is terminated.
  std::memcpy(t.tables[0].name, "ABCDEFGH", 8);
  std::vector<std::uint8_t> d(512);
  ASSERT_EQ(flash_table_write(&t, d.data(), d.size()), 0);
  partition_table r{};
  ASSERT_EQ(flash_table_read(&r, d.data(), d.size()), 0);
  EXPECT_STREQ(r.tables[0].name, "ABCDEFG");
}

TEST(PartitionTable, TooManyPartitionsRefusedWithMessage) {
  struct C { std::size_t size; int (*read)(partition_table*, const std::uint8_t*, std::size_t);
             std::uint8_t count; const char* msg; };
  // Each count is one above the limit of its version, 12, 24 and 84. The last case, 255, must be
  // read as an unsigned byte, since as -1 it would pass a simple upper limit.
  const C cases[] = {
      {512, flash_table_read, 13, "flash_table_read,316 partition_num=13 error\n"},
      {1024, flash_table_v2_read, 25, "flash_table_v2_read,413 partition_num=25 error\n"},
      {3072, flash_table_v4_read, 85, "flash_table_v4_read,512 partition_num=85 error\n"},
      {3072, flash_table_v4_read, 255, "flash_table_v4_read,512 partition_num=255 error\n"}};
  for (const C& c : cases) {
    // Apart from the count, the buffer is all 0xFF and has no valid checksum. The partition count
    // message still appears, so the count is tested before the checksum.
    std::vector<std::uint8_t> d(c.size, 0xFF);
    d[4] = c.count;
    partition_table r{};
    test::CapturedConsole con;
    EXPECT_EQ(c.read(&r, d.data(), d.size()), -1);
    EXPECT_EQ(con.out(), c.msg);
    // The refused count is still left in the structure.
    EXPECT_EQ(r.count, c.count);
  }
}

TEST(PartitionTable, CurrentGeometry) {
  struct G { int asked; std::uint32_t version, magic, size, part_num; };
  // Only 2 and 4 select their own layout; the other numbers tried, 0 and 3, fall back to version
  // 1.
  const G cases[] = {{2, 2, kMagicV2, 1024, 24}, {4, 4, kMagicV4, 3072, 84},
                     {3, 1, kMagicV1, 512, 12},  {0, 1, kMagicV1, 512, 12},
                     {1, 1, kMagicV1, 512, 12}};
  for (const G& g : cases) {
    init_table_sect(g.asked);
    EXPECT_EQ(table_sect().version, g.version);
    EXPECT_EQ(table_sect().magic, g.magic);
    EXPECT_EQ(table_sect().size, g.size);
    EXPECT_EQ(table_sect().part_num, g.part_num);
  }
  // The geometry is shared state, so version 1 is put back for the tests that run later.
  init_table_sect(1);
}

}  // namespace
}  // namespace romsmith::flash
