// Loading images (partitions cut out, sorted, checksums, hostile tables), both listings
// byte for byte, and partition dumps.
#include "flash/image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "common/bytes.h"
#include "common/checksum.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::flash {
namespace {

using test::build_image;
using test::ImagePlan;
using test::PartPlan;

// Each byte is seed + 7 * i modulo 256, so bytes(1500, 3) begins 3, 10, 17. The result depends on
// the two arguments alone, which lets the tests below rebuild the expected contents of a partition
// instead of keeping a copy.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

// The parts are listed out of start order (ROOT, BOOT, TABLE, DATA) so that loading has something
// to sort. DATA ends at 0x40000 + 0x100000 = 0x140000, the flash size the load test expects. The
// reserved bytes of ROOT stay 0 for version 1, and DATA carries a checksum that does not match its
// bytes.
ImagePlan sample(int version) {
  ImagePlan s;
  s.table_version = version;
  s.table_offset = 0x10000;
  s.parts = {
      {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = bytes(1500, 3), .fs_type = 0,
       .mode = 0, .id = 2, .reserved = version == 1 ? 0u : 0x1000u, .crc_enable = true},
      {.name = "BOOT", .start = 0, .total = 0x10000, .data = bytes(1023, 1), .id = 0},
      {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
      {.name = "DATA", .start = 0x40000, .total = 0x100000, .data = bytes(4096, 9), .fs_type = 5,
       .mode = 1, .id = 3, .good_crc = false, .version = 7, .update_tags = 2},
  };
  return s;
}

// Each call overwrites the same img.bin in the scratch directory, then loads it through the
// path-based entry points. With full set to false the simple loader runs, which leaves the
// partition checksums unverified. A refused image comes back as an empty pointer, which is what
// the EXPECT_FALSE checks rely on.
std::unique_ptr<::flash> load_bytes(const test::ScratchDir& dir, const std::vector<std::uint8_t>& img,
                                    bool full = true) {
  test::write_bytes(dir.file("img.bin"), img);
  std::string p = dir.file("img.bin");
  return test::loaded(full ? flash_load_bin(p.c_str()) : flash_simple_load_bin(p.c_str()));
}

TEST(ImageLoad, CutsPartitionsSortsAndChecksCrc) {
  test::ScratchDir dir;
  for (int version : {1, 2, 4}) {
    SCOPED_TRACE(version);
    ImagePlan plan = sample(version);
    auto img = load_bytes(dir, build_image(plan));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->table_version, version);
    // The version is also kept in state outside the returned image. Loading changes it, so tests
    // that load version 2 or 4 tables finish with init_table_sect(1) to keep that state from
    // leaking into the next test.
    EXPECT_EQ(table_sect().version, static_cast<std::uint32_t>(version));
    EXPECT_EQ(img->count, 4);
    EXPECT_EQ(img->table_enable, 1);
    EXPECT_EQ(img->table_addr, 0x10000u);
    EXPECT_EQ(img->flash_size, 0x140000u);
    const char* order[] = {"BOOT", "TABLE", "ROOT", "DATA"};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(img->list[static_cast<std::size_t>(i)].info->name, order[i]);
    // The stored name is ROOT, so this lookup also proves that case is ignored.
    partition_data* root = flash_get_partition(img.get(), "root");
    ASSERT_NE(root, nullptr);
    // The buffer spans the whole partition, 0x20000 bytes, although only the first 1500 hold data;
    // the comparison below is therefore limited to those 1500.
    EXPECT_EQ(root->buf_size(), 0x20000u);
    EXPECT_EQ(std::memcmp(root->data(), bytes(1500, 3).data(), 1500), 0);
    EXPECT_EQ(root->crc32_passed, 1);
    EXPECT_EQ(flash_get_partition(img.get(), "DATA")->crc32_passed, 0);
    EXPECT_EQ(flash_get_partition(img.get(), "nope"), nullptr);
  }
  auto raw = load_bytes(dir, build_image(sample(2)), false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(flash_get_partition(raw.get(), "ROOT")->crc32_passed, 0);  // no checksums
  init_table_sect(1);
}

TEST(ImageLoad, RefusesShortFilesAndDamagedTables) {
  test::ScratchDir dir;
  // 600 bytes holding a valid version 1 table
  ImagePlan small;
  // The version and table offset keep their defaults, which put a version 1 table at the start of
  // the file.
  small.parts = {{.name = "A", .start = 0, .total = 512}};
  std::vector<std::uint8_t> img = build_image(small);
  img.resize(600);
  EXPECT_FALSE(load_bytes(dir, img));
  // Growing with 0xFF adds erased flash and leaves the table as it was, so file length is the only
  // thing that changes between the three loads: 600 and 1023 bytes are refused, 1024 is accepted.
  img.resize(1023, 0xFF);
  EXPECT_FALSE(load_bytes(dir, img));
  img.resize(1024, 0xFF);
  EXPECT_TRUE(load_bytes(dir, img));

  // damaged version 2 table at 0, good copy at 512: the first magic decides
  ImagePlan v2 = sample(2);
  v2.table_offset = 0;
  std::vector<std::uint8_t> good = build_image(v2);
  std::vector<std::uint8_t> twice = good;
  // The copy goes to offset 1024, also on the 512-byte grid, so a search that carried on after a
  // bad table would reach it.
  std::memcpy(twice.data() + 1024, good.data(), 1024);
  // Byte 10 lies beyond the four magic bytes, so the flipped bit damages the table without hiding
  // it from the search.
  twice[10] ^= 0x40;
  EXPECT_FALSE(load_bytes(dir, twice));

  // no magic anywhere
  EXPECT_FALSE(load_bytes(dir, std::vector<std::uint8_t>(4096, 0xFF)));
  // a table at an offset off the 512-byte grid is not found
  ImagePlan off = sample(1);
  // 0x10100 leaves a remainder of 256 when divided by 512, so a search in 512-byte steps passes
  // over it.
  off.table_offset = 0x10000 + 256;
  EXPECT_FALSE(load_bytes(dir, build_image(off)));
  // a version 4 table in the last 512-byte slot is short: refused, not read past the end
  std::vector<std::uint8_t> tail(8192, 0xFF);
  // 8192 - 512 = 7680 = 15 * 512, so the magic is on the search grid and gets found, with just 512
  // bytes left behind it.
  store_be32(tail.data() + 8192 - 512, kMagicV4);
  // Byte 4 of a table is the partition count. A count of 1 is acceptable, so the refusal has to
  // come from the missing length.
  tail[8192 - 512 + 4] = 1;
  EXPECT_FALSE(load_bytes(dir, tail));
  // a count of 255
  std::vector<std::uint8_t> many(2048, 0xFF);
  // The file has 2048 bytes, above the 1024-byte minimum, so loading gets as far as the count
  // check and its message.
  store_be32(many.data(), kMagicV1);
  many[4] = 255;
  {
    test::CapturedConsole con;
    EXPECT_FALSE(load_bytes(dir, many));
    EXPECT_EQ(con.out(), "flash_table_read,316 partition_num=255 error\n");
  }
  init_table_sect(1);
}

TEST(ImageLoad, HostileDescriptorsStayInsideBuffers) {
  test::ScratchDir dir;
  ImagePlan s;
  s.parts = {{.name = "FAR", .start = 0xFFFFFF00u, .total = 0x200, .data = {}},
             {.name = "PART", .start = 0x800, .total = 0x1000, .data = bytes(16, 5)},
             {.name = "OVER", .start = 0x1000, .total = 0x100, .data = bytes(0x100, 2)},
             {.name = "EMPTY", .start = 0x200, .total = 0, .data = {}}};
  s.image_size = 0x1400;
  {
    // A start far past the end of the image is refused: a save would write gigabytes.
    test::CapturedConsole con;
    EXPECT_FALSE(load_bytes(dir, build_image(s)));
    EXPECT_EQ(con.err(), "error: partition FAR starts at 0xffffff00, far past the end of the "
                         "0x1400-byte image\n");
  }
  s.parts[0].start = 0x3000;  // past the end of a file cut short: erased flash
  std::vector<std::uint8_t> img = build_image(s);
  auto loaded = load_bytes(dir, img);
  ASSERT_TRUE(loaded);
  partition_data* far = flash_get_partition(loaded.get(), "FAR");
  ASSERT_NE(far, nullptr);
  EXPECT_EQ(far->buf_size(), 0x200u);
  EXPECT_EQ(far->buf, std::vector<std::uint8_t>(0x200, 0xFF));
  partition_data* part = flash_get_partition(loaded.get(), "PART");
  EXPECT_EQ(part->buf_size(), 0x1000u);
  EXPECT_EQ((*part->buf)[0xC00 - 1], 0xFF);  // the part after the end of the file
  partition_data* empty = flash_get_partition(loaded.get(), "EMPTY");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->buf_size(), 0u);

  // used_size above total_size: the checksum covers the buffer only
  ImagePlan u;
  u.parts = {{.name = "U", .start = 0x400, .total = 0x10, .data = bytes(0x10, 1)}};
  partition_table t = test::make_table(u);
  std::vector<std::uint8_t> uimg = build_image(u);
  // rewrite the descriptor with a used size of 0x100000 and a crc over the 16 bytes
  t.tables[0].used_size = 0x100000;
  flash_table_write(&t, uimg.data(), 512);
  auto ul = load_bytes(dir, uimg);
  ASSERT_TRUE(ul);
  EXPECT_EQ(flash_get_partition(ul.get(), "U")->crc32_passed, 1);
}

TEST(ImageLoad, ManyHugeDescriptorsShareOneBudget) {
  // 84 descriptors of 64 MiB each in a 4 KiB file: only what fits twice the file plus
  // 64 MiB of erased flash gets a buffer, the rest load without data.
  test::ScratchDir dir;
  ImagePlan s;
  s.table_version = 4;
  s.image_size = 4096;
  // Together the descriptors ask for 84 * 64 MiB = 5.25 GiB, so giving each its own buffer would
  // let a tiny file exhaust memory.
  for (int i = 0; i < kMaxPartitions; ++i)
    s.parts.push_back({.name = "P" + std::to_string(i), .start = 0, .total = 64u << 20});
  auto loaded = load_bytes(dir, build_image(s));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->count, kMaxPartitions);
  int buffered = 0;
  for (int i = 0; i < loaded->count; ++i)
    buffered += loaded->list[static_cast<std::size_t>(i)].buf ? 1 : 0;
  // The budget is 2 * 4096 bytes + 64 MiB. The first partition takes 64 MiB and leaves 8 KiB, too
  // little for another one.
  EXPECT_EQ(buffered, 1);
  init_table_sect(1);
}

TEST(ImageLoad, RandomBytesNeverCrash) {
  test::ScratchDir dir;
  // The fixed seed gives the same 64 images on each run, so a crash can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 64; ++round) {
    // Sizes run from 1024 to 9215 bytes, so no image is turned away merely for being too short.
    std::vector<std::uint8_t> img(1024 + rng() % 8192);
    for (auto& b : img) b = static_cast<std::uint8_t>(rng());
    // plant a magic so the reader runs on garbage
    const std::uint32_t magics[] = {kMagicV1, kMagicV2, kMagicV4};
    std::size_t at = (rng() % (img.size() / 512)) * 512;
    if (at + 4 <= img.size()) store_be32(img.data() + at, magics[round % 3]);
    // Odd rounds also plant a count from 0 to 12, since a random count byte would often be refused
    // before any descriptor is read.
    if (round % 2) img[at + 4 < img.size() ? at + 4 : 0] = static_cast<std::uint8_t>(rng() % 13);
    auto loaded = load_bytes(dir, img);
    // Both outcomes are fine here. An accepted image is also listed, which runs the formatting
    // code on garbage fields, with the output captured.
    if (loaded) {
      test::CapturedConsole con;
      flash_printf(loaded.get());
    }
  }
  init_table_sect(1);
}

TEST(ImageListing, TextsOfSizesChecksumsAndTypes) {
  char s[32];
  // The switch to KB comes at exactly 1024, and each text is nine characters wide so that the
  // listing columns line up.
  EXPECT_STREQ(get_size_str(s, 1023), "  1023  B");
  EXPECT_STREQ(get_size_str(s, 1024), "  1.00 KB");
  EXPECT_STREQ(get_size_str(s, 1048576), "  1.00 MB");
  EXPECT_STREQ(get_size_str(s, 0), "     0  B");
  // A checksum of 0 prints as eight blanks, the same width as eight digits, so the columns after
  // it do not shift.
  EXPECT_STREQ(crc32str(0), "        ");
  EXPECT_STREQ(crc32str(0xABC), "00000ABC");
  const std::pair<int, const char*> types[] = {
      {0, "RAW"},     {1, "ROMFS"},  {2, "CRAMFS"}, {3, "JFFS2"}, {4, "YAFFS2"},  {5, "UNKNOWN"},
      {6, "SQUASHFS"}, {7, "UBIFS"}, {126, "HIDE"}, {127, "MINIFS"}, {8, "UNKNOWN"}, {-1, "UNKNOWN"}};
  for (auto [code, name] : types) EXPECT_STREQ(get_fstype(code), name);
}

TEST(ImageListing, ScreenAndFileListingsExact) {
  test::ScratchDir dir;
  ImagePlan plan = sample(2);
  // The index follows the order in sample(), not the sorted order of the listing.
  plan.parts[1].data = {};   // BOOT: empty, crc 0
  plan.parts[2].name = "table";  // any case sets table_enable
  auto img = load_bytes(dir, build_image(plan));
  ASSERT_TRUE(img);
  const std::uint32_t root_crc = crc32(bytes(1500, 3).data(), 1500);
  // The listing shows the stored checksum, which for DATA differs from the real one in its lowest
  // bit; that row therefore ends without the star.
  const std::uint32_t data_crc = crc32(bytes(4096, 9).data(), 4096) ^ 1u;
  char row_root[200], row_data[200];
  // MAIN_SIZE is the total less the reserved bytes: 128 KB - 4 KB = 124 KB. USE% is taken from
  // that: 1500 / 126976 = 1.18%, shown as 1.2%, where the total size would have given 1.1%.
  std::snprintf(row_root, sizeof row_root,
                "2  ROOT    RO RAW       %08X       0      1 00020000 128.00 KB  124.00 KB   1.46 KB   1.2%%    4.00 KB  *\n",
                root_crc);
  std::snprintf(row_data, sizeof row_data,
                "3  DATA    RW UNKNOWN   %08X       2      7 00040000   1.00 MB    1.00 MB   4.00 KB   0.4%%       0  B   \n",
                data_crc);
  char head[64];
  std::snprintf(head, sizeof head, "Table CRC32         :  %X\n", img->flash_table.crc_verify);
  const std::string eq(108, '='), dash(106, '-');
  std::string expected = std::string("\n") +
      "Partition Version   :  102\n"
      "Flase Size          :    1.25 MB\n"
      "Partition Count     :  4\n"
      "Partition MAX Count :  24\n"
      "Table Enable        :  TRUE\n"
      "Write Protect       :  FALSE\n"
      "CRC32 Enable        :  FALSE\n" + head + "\n" + eq + "\n" +
      "ID NAME       FS           CRC32  UPDATE VERION   START TOTAL_SIZE  MAIN_SIZE  USED_SIZE   USE%  RES_SIZE OK\n" +
      eq + "\n" +
      "0  BOOT    RO RAW                      0      1 00000000  64.00 KB   64.00 KB      0  B   0.0%       0  B  *\n" +
      "1  table   RO RAW                      0      1 00010000  64.00 KB   64.00 KB      0  B   0.0%       0  B  *\n" +
      row_root + row_data + dash + "\n\n";
  {
    test::CapturedConsole con;
    flash_printf(img.get());
    EXPECT_EQ(con.out(), expected);
  }
  flash_table_printf2file(img.get(), dir.file("list.txt").c_str());
  std::string file = std::string(
      reinterpret_cast<const char*>(test::read_bytes(dir.file("list.txt")).data()),
      test::read_bytes(dir.file("list.txt")).size());
  std::string expected_file = expected;
  // The file listing differs from the screen one in its header and mode column alone, so the
  // expected text is derived by edits. Each call changes the first match, and a failed ASSERT_NE
  // leaves just the lambda, not the test.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::size_t at = expected_file.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    expected_file.replace(at, from.size(), to);
  };
  replace("ID NAME       FS           CRC32  ", "ID NAME    MODE  FS        CRC32     ");
  replace("0  BOOT    RO ", "0  BOOT    RO    ");
  replace("1  table   RO ", "1  table   RO    ");
  replace("2  ROOT    RO ", "2  ROOT    RO    ");
  replace("3  DATA    RW ", "3  DATA    RW    ");
  EXPECT_EQ(file, expected_file);
  init_table_sect(1);
}

TEST(ImagePartitionDump, WritesUsedBytesOrReports) {
  test::ScratchDir dir;
  auto img = load_bytes(dir, build_image(sample(1)));
  ASSERT_TRUE(img);
  EXPECT_EQ(flash_partition_dump(img.get(), "root", dir.file("root.bin").c_str()), 0);
  // The dump holds the 1500 used bytes, not the 0x20000 bytes of the partition buffer.
  EXPECT_EQ(test::read_bytes(dir.file("root.bin")), bytes(1500, 3));
  test::CapturedConsole con;
  EXPECT_EQ(flash_partition_dump(img.get(), "NOPE", dir.file("x").c_str()), -1);
  // The parent directories do not exist, so opening the output fails. Both failures return -1 and
  // can be told apart by their messages alone.
  EXPECT_EQ(flash_partition_dump(img.get(), "ROOT", dir.file("no/such/dir").c_str()), -1);
  EXPECT_EQ(con.out(), "error: NOPE not exist!\nerror: open " + dir.file("no/such/dir") + " falied!\n");
}

}  // namespace
}  // namespace romsmith::flash
