// check, diff, map and reproducible builds, on images made from configurations.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "common/clock.h"
#include "common/checksum.h"
#include "cramfs/tree.h"
#include "flash/access.h"
#include "flash/examine/check.h"
#include "flash/examine/diff.h"
#include "flash/examine/image_file.h"
#include "flash/examine/map.h"
#include "flash/build/release.h"
#include "flash/build/save.h"
#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"
#include "flash/build/build_support.h"

namespace romsmith::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Configured partitions after a TABLE at 0 (64 KiB); each line "NAME file crc TYPE total".
class InspectTest : public BuildTest {
 protected:
  // Builds an image from a configuration and returns its path. The extra lines come after the
  // default settings and before TABLE, so a test that repeats a setting there, such as flash_size,
  // relies on the later line taking effect. The configuration is named after the output, so two
  // images in one test keep separate files.
  std::string image(const std::vector<std::string>& lines, const std::string& out = "out.bin",
                    const std::string& extra = "") {
    std::string text = "flash_size 16M\ntable_version 2\n" + extra +
                       "TABLE NULL false RAW ro 0 1 0 0x10000 0\n";
    for (const std::string& l : lines) text += l + "\n";
    std::string c = conf(text, out + ".conf");
    auto img = load(c);
    EXPECT_TRUE(img);
    std::string path = dir_.file(out);
    EXPECT_TRUE(flash::flash_save(img.get(), path.c_str(), 1).is_ok());
    return path;
  }
  std::string fixture_copy(const std::string& rel, const std::string& name) {
    return data(name, read_bytes(fixture(rel)));
  }
  // The standard mix: raw with CRC, cramfs, SquashFS 4, a minifs partition.
  std::string mixed(const std::string& out = "out.bin") {
    // With the table's 64 KiB in front, the auto offsets put KERNEL at 0x10000, ROOT at 0x30000
    // and SQ4 at 0x130000. Other tests patch bytes at these places, so a changed size or order
    // here moves their targets.
    data("kern.bin", pattern(100000, 3));
    fixture_copy("cramfs/cramfs_plain.cramfs", "root.img");
    fixture_copy("squashfs4/v4_default.sqsh", "sq4.img");
    return image({"KERNEL kern.bin true RAW ro 0 1 auto 0x20000 0",
                  "ROOT root.img true CRAMFS ro 0 1 auto 0x100000 0",
                  "SQ4 sq4.img true SQUASHFS ro 0 1 auto 0x100000 0"},
                 out);
  }
  // The check of an image the test made: its not being an image is the test's failure.
  static flash::CheckReport checked(const std::string& path, unsigned threads = 0) {
    Result<flash::CheckReport> r = flash::check_image_file(path.c_str(), threads);
    if (r) return r.take();
    // The empty report returned after this has no findings and would look sound to a caller; the
    // recorded failure is what keeps the test from passing.
    ADD_FAILURE() << path << " is not a flash image (" << r.status().message() << ")";
    return {};
  }
  // Used for failure messages: it lists what check did say when the expected finding is absent.
  static std::vector<std::string> whats(const flash::CheckReport& r) {
    std::vector<std::string> v;
    for (const auto& f : r.findings) v.push_back(f.partition + ": " + f.what + " (" + f.where + ")");
    return v;
  }
  // The partition must match exactly, the text only in part, so expectations can leave out numbers
  // and offsets that a finding also prints.
  static bool has(const flash::CheckReport& r, const std::string& part, const std::string& text) {
    for (const auto& f : r.findings)
      if (f.partition == part && f.what.find(text) != std::string::npos) return true;
    return false;
  }
};

// Rewrites the table of a version 2 image at 0 after `edit`, with a correct CRC.
void edit_table(Bytes& img, const std::function<void(partition_table&)>& edit) {
  // Works on the first 1024 bytes, where the table lies. A failed ASSERT leaves only this helper:
  // the test is marked failed, but its caller runs on with the image as it was.
  partition_table t{};
  ASSERT_EQ(flash::flash_table_v2_read(&t, img.data(), 1024), 0);
  edit(t);
  ASSERT_EQ(flash::flash_table_v2_write(&t, img.data(), 1024), 0);
}

// Gives null for a name the table lacks, and the callers use the result directly, so the name must
// be one the image was built with. The pointer leads into t and is good only as long as t is.
partition_info* entry(partition_table& t, const char* name) {
  for (int i = 0; i < t.count; ++i)
    if (std::strcmp(t.tables[i].name, name) == 0) return &t.tables[i];
  return nullptr;
}

// Stores the cramfs superblock CRC of the image at `at` (so deeper damage shows).
void fix_cramfs_crc(Bytes& img, std::size_t at) {
  std::uint32_t size = load_le32(img.data() + at + 4);
  // The CRC is computed with its own field at zero, so the field has to be cleared before the
  // bytes are hashed.
  store_le32(img.data() + at + 32, 0);
  store_le32(img.data() + at + 32, crc32(img.data() + at, size));
}

TEST_F(InspectTest, EveryFixtureIsSoundAndRefusedFormatsAreNamed) {
  struct Case {
    const char* fixture;
    const char* type;
    const char* finding;  // null: sound
  };
  // A null finding demands an empty report. The two fixtures with a text are well formed but of a
  // kind that is refused, and must give that one finding.
  const Case cases[] = {
      {"cramfs/cramfs_plain.cramfs", "CRAMFS", nullptr},
      {"cramfs/cramfs_pad.cramfs", "CRAMFS", nullptr},
      {"cramfs/cramfs_dup.cramfs", "CRAMFS", nullptr},
      {"cramfs/cramfs_nodes.cramfs", "CRAMFS", nullptr},
      {"cramfs/cramfs_holes.cramfs", "CRAMFS", "not supported by the loader"},
      {"squashfs4/v4_alwaysfrag.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_b1m.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_b4096.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_bcj_x86.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_bigdir.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_default.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_dict50.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_nodup.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_nofrag.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_uncompressed.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_xattrs.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_xattrs_noX.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_gzip.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_gzip.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_lzma.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_lzo.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_lzo1.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_lz4.sqsh", "SQUASHFS", nullptr},
      {"squashfs4/v4_comp_zstd.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_alwaysfrag.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_best.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_bigdir.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_checkdata.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_lzma.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_lzma_eopm.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_minor0.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_mixed.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_nodup.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_nofrag.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_uncompressed.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_zlib.sqsh", "SQUASHFS", nullptr},
      {"squashfs3/v3_stdmagic.sqsh", "SQUASHFS", "standard magic is refused"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // A number in the name gives each case its own input, configuration and image, so no case can
    // read what an earlier one left.
    const std::string name = "fs" + std::to_string(n++) + ".img";
    fixture_copy(c.fixture, name);
    std::string path = image({"FS " + name + " true " + c.type + " ro 0 1 auto 0x400000 0"}, name + ".bin");
    flash::CheckReport r = checked(path, 3);
    // A refused file system counts as well; the TABLE partition, being RAW, does not.
    EXPECT_EQ(r.file_systems, 1);
    if (!c.finding) {
      EXPECT_TRUE(r.findings.empty()) << ::testing::PrintToString(whats(r));
    } else {
      // Exactly one: a refusal must not drag further findings about the same file system behind
      // it.
      EXPECT_EQ(r.findings.size(), 1u) << ::testing::PrintToString(whats(r));
      EXPECT_TRUE(has(r, "FS", c.finding)) << ::testing::PrintToString(whats(r));
    }
  }
}

TEST_F(InspectTest, DamagedCopiesAreNamed) {
  const std::string good = mixed();
  const Bytes base = read_bytes(good);
  flash::CheckReport clean = checked(good);
  // Were the undamaged image to have findings, the cases below could pass without their damage
  // being noticed, so the test stops here.
  ASSERT_TRUE(clean.findings.empty()) << ::testing::PrintToString(whats(clean));
  ASSERT_EQ(clean.table_version, 2);
  // Partition starts in the configured image.
  const std::size_t kern = 0x10000, root = 0x30000, sq4 = 0x130000;
  // The partition is the name the finding carries after the damage, so a renamed entry is listed
  // by its new name, and faults of the table itself are listed under "table".
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    const char* partition;
    const char* finding;
  };
  // The layout cases follow from the starts above. KERNEL with 0x30000 bytes ends at 0x40000, past
  // ROOT's start at 0x30000. SQ4 with 0x1000000 bytes would end at 0x1130000, beyond a 16 MiB
  // flash. A used size of 0x30000 does not fit KERNEL's 0x20000. The name "root" clashes with
  // "ROOT", so names are compared without regard to case.
  const Case cases[] = {
      {"raw byte", [&](Bytes& b) { b[kern + 77] ^= 1; }, "KERNEL", "partition CRC-32"},
      {"table byte", [](Bytes& b) { b[1000] ^= 1; }, "table", "table CRC-32"},
      {"table filler", [](Bytes& b) {
         b[1000] = 0;
         // The table's CRC, stored big-endian in its last four bytes, covers the 1020 before it.
         // Storing it anew keeps the CRC finding away, so the filler byte itself must be noticed.
         store_be32(b.data() + 1020, crc32(b.data(), 1020));
       }, "table", "filler byte"},
      {"overlap", [&](Bytes& b) { edit_table(b, [](partition_table& t) { entry(t, "KERNEL")->total_size = 0x30000; }); },
       "ROOT", "overlaps KERNEL"},
      {"past the end", [&](Bytes& b) { edit_table(b, [](partition_table& t) { entry(t, "SQ4")->total_size = 0x1000000; }); },
       "SQ4", "past the end of the file"},
      {"used above main", [&](Bytes& b) { edit_table(b, [](partition_table& t) { entry(t, "KERNEL")->used_size = 0x30000; }); },
       "KERNEL", "exceeds the main area"},
      {"unknown type", [&](Bytes& b) { edit_table(b, [](partition_table& t) { entry(t, "KERNEL")->file_system_type = 9; }); },
       "KERNEL", "unknown file-system type 9"},
      {"duplicate name", [&](Bytes& b) { edit_table(b, [](partition_table& t) { std::strcpy(entry(t, "SQ4")->name, "root"); }); },
       "root", "name used by another partition"},
      {"eight-character name", [&](Bytes& b) {
         // Eight characters are copied without a terminating zero. The finding then names the
         // partition by the first seven, KERNELX.
         edit_table(b, [](partition_table& t) { std::memcpy(entry(t, "KERNEL")->name, "KERNELXY", 8); });
       }, "KERNELX", "name has 8 characters"},
      {"cramfs CRC", [&](Bytes& b) { b[root + 2000] ^= 0x10; }, "ROOT", "superblock CRC"},
      {"cramfs block", [&](Bytes& b) {
         b[root + 2000] ^= 0x10;
         // With the superblock CRC right again, the flipped bit can only be noticed by decoding
         // the block that holds it.
         fix_cramfs_crc(b, root);
       }, "ROOT", "does not inflate"},
      {"cramfs order", [&](Bytes& b) {
         // The root's first entry renamed past its successor ("a" -> "z").
         const std::uint32_t first = (load_le32(b.data() + root + 64 + 8) >> 6) * 4;
         // The root inode sits at 64 in the superblock. The upper 26 bits of its third word are an
         // offset in units of four bytes: a word of 0x4C0 gives 19, hence byte 76. An entry's name
         // follows its 12-byte inode, so + 12 is the first letter.
         b[root + first + 12] = 'z';
         fix_cramfs_crc(b, root);
       }, "ROOT", "not sorted"},
      {"squashfs data block", [&](Bytes& b) { b[sq4 + 300] ^= 0x55; }, "SQ4", "does not decode"},
      {"squashfs bytes_used", [&](Bytes& b) { store_le64(b.data() + sq4 + 40, 0x7fffffff); }, "SQ4", "bytes_used"},
      {"squashfs inode table", [&](Bytes& b) {
         // Byte 64 of a SquashFS 4 superblock holds the start of the inode table, counted from the
         // start of the file system, so sq4 is added again below.
         const std::uint64_t it = load_le64(b.data() + sq4 + 64);
         // A metadata block begins with a two-byte header. Offset 5 is past it, so the header
         // stays whole and the packed data is what breaks.
         b[sq4 + it + 5] ^= 0xFF;
       }, "SQ4", "metadata block does not decode"},
      {"squashfs id count", [&](Bytes& b) { store_le16(b.data() + sq4 + 26, 1); }, "SQ4", "outside the id table"},
      {"squashfs compressor id", [&](Bytes& b) { store_le16(b.data() + sq4 + 20, 9); }, "SQ4",
       "compressor id 9 is not known"},
      // unsquashfs then looks for a marker byte after every metadata header and fails.
      {"squashfs check-data flag", [&](Bytes& b) { b[sq4 + 24] |= 0x04; }, "SQ4", "check-data flag 0x0004 set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the faults do not add up.
    Bytes b = base;
    c.damage(b);
    // Partition CRCs of the file systems would show any damage; clear them so the
    // deeper finding is the one asked for.
    if (std::string(c.partition) == "ROOT" || std::string(c.partition) == "SQ4")
      edit_table(b, [](partition_table& t) {
        // This clears the entries of every partition, and edit_table then stores a new table CRC.
        // It runs after the damage, so it must not be used for the table cases, whose broken CRC
        // it would repair or stumble over.
        for (int i = 0; i < t.count; ++i) t.tables[i].crc32 = 0, t.tables[i].crc32_enable = 0;
      });
    std::string path = dir_.file("bad.bin");
    write_bytes(path, b);
    flash::CheckReport r = checked(path);
    // Only the presence of the finding is asked for, because one damaged byte may rightly lead to
    // several.
    EXPECT_TRUE(has(r, c.partition, c.finding)) << ::testing::PrintToString(whats(r));
  }
}

// The options block of each compressor is checked against what its writer stores.
TEST_F(InspectTest, CompressorOptionsBlocksAreChecked) {
  // Each case patches one byte of a sound fixture. The positions follow from the SquashFS 4
  // layout: a 96-byte superblock, a two-byte metadata header at 96, then the options themselves
  // from 98.
  struct Case {
    const char* fixture;
    std::size_t at;  // byte of the options block to change
    std::uint8_t value;
    const char* finding;
  };
  // In gzip options the level is a 32-bit number at 98 and the window bits follow at 102. Byte 97
  // is the upper half of the little-endian header, whose top bit marks a block stored as it is;
  // writing 0 there makes the block claim to be compressed.
  const Case cases[] = {
      {"v4_comp_gzip", 98, 10, "not one a gzip writer stores"},     // level 10
      {"v4_comp_gzip", 102, 16, "not one a gzip writer stores"},    // window bits 16
      {"v4_comp_lzo", 98, 5, "not one a lzo writer stores"},        // algorithm 5
      {"v4_comp_lz4", 98, 2, "not one a lz4 writer stores"},        // version 2
      {"v4_comp_zstd", 98, 23, "not one a zstd writer stores"},     // level 23
      {"v4_comp_zstd", 97, 0x00, "not a stored metadata block"},    // header says compressed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.at));
    Bytes fs = read_bytes(fixture(std::string("squashfs4/") + c.fixture + ".sqsh"));
    data("fs.img", fs);
    const std::string sound = image({"FS fs.img false SQUASHFS ro 0 1 auto 0x100000 0"}, "t.bin");
    flash::CheckReport r = checked(sound);
    // The untouched fixture is checked first, so the finding asked for below can only come from
    // the one changed byte.
    EXPECT_TRUE(r.findings.empty()) << ::testing::PrintToString(whats(r));
    fs[c.at] = c.value;
    // The same names are used again, so this overwrites the sound input and the next image() call
    // replaces t.bin.
    data("fs.img", fs);
    const std::string path = image({"FS fs.img false SQUASHFS ro 0 1 auto 0x100000 0"}, "t.bin");
    r = checked(path);
    EXPECT_TRUE(has(r, "FS", c.finding)) << ::testing::PrintToString(whats(r));
  }
}

TEST_F(InspectTest, UsedBytesPastTheEndOfTheFileCountAsErasedFlash) {
  const Bytes base = read_bytes(mixed());
  const std::size_t kern = 0x10000, held = 50000;  // KERNEL uses 100000 bytes
  // The file now ends in the middle of KERNEL: 65536 + 50000 = 115536 bytes, while the table still
  // claims 100000 used bytes for the partition.
  Bytes cut(base.begin(), base.begin() + kern + held);
  Bytes erased(cut.begin() + kern, cut.end());
  // What the flash would hold: the 50000 bytes present, then 50000 more of 0xFF, the value of
  // erased flash. The CRC of this buffer is the one check must arrive at.
  erased.resize(100000, 0xFF);
  // crc_finding tells whether a CRC finding is expected as well; the finding about the end of the
  // file is expected in each case.
  struct Case {
    const char* name;
    std::uint32_t used;
    std::uint32_t crc;
    bool crc_finding;
  };
  const Case cases[] = {
      {"as the loader sees it", 100000, crc32(erased.data(), erased.size()), false},
      {"one byte off", 100000, crc32(erased.data(), erased.size()) ^ 1, true},
      // Near 4 GiB of erased flash: found wrong at once, not after hashing every byte.
      {"claims gigabytes", 0xFFFFF000, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = cut;
    edit_table(b, [&](partition_table& t) {
      partition_info* k = entry(t, "KERNEL");
      // The claim of gigabytes is larger than the partition, so the partition grows with it and
      // the used size does not exceed the main area. The other two cases fit 0x20000 and leave the
      // sizes alone.
      if (c.used > k->total_size) k->total_size = k->partition_size = c.used;
      k->used_size = c.used;
      k->crc32 = c.crc;
    });
    std::string path = dir_.file("cut.bin");
    write_bytes(path, b);
    flash::CheckReport r = checked(path);
    EXPECT_TRUE(has(r, "KERNEL", "past the end of the file")) << ::testing::PrintToString(whats(r));
    // Compared in both directions: a matching CRC must stay silent, although the file is too
    // short.
    EXPECT_EQ(has(r, "KERNEL", "partition CRC-32"), c.crc_finding) << ::testing::PrintToString(whats(r));
  }
}

TEST_F(InspectTest, MinifsRecordsStoresReleaseBlockAndZlibMode) {
  // A DATA volume holding a damaged channel store and an incompressible file.
  std::string tree = dir_.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  // The volume holding this file is itself in order, so the finding can only come from check
  // opening the files of the volume and reading the store's records.
  Bytes store = {0xBF, 0xBF, 0xFB, 0xFB, 1, 0, 0, 0, 1, 0, 0x12, 0x34, 4, 0, 0, 0, 7, 0, 0, 0, 'a', 'b', 'c', 'd'};
  write_bytes(tree + "/sat.db", store);
  // These bytes do not compress, so minifs stores them as they are and the search further down can
  // find them in the image.
  const Bytes noise = pattern(20000, 9);
  write_bytes(tree + "/noise.bin", noise);
  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " mkminifs " + tree + " " + dir_.file("data.img") + " >/dev/null", &out), 0);
  data("boot.bin", pattern(4096, 5));
  std::string path = image({"BOOT boot.bin false RAW ro 0 1 auto 0x10000 0",
                            "DATA data.img false MINIFS rw 0 1 auto 0x40000 0"});
  flash::CheckReport r = checked(path);
  EXPECT_TRUE(has(r, "DATA", "fails its CRC-16")) << ::testing::PrintToString(whats(r));
  // The count shows that the sound file beside the store and the volume around them give no
  // findings of their own.
  EXPECT_EQ(r.findings.size(), 1u) << ::testing::PrintToString(whats(r));

  // A flipped byte of the stored (incompressible) file breaks its block record.
  Bytes b = read_bytes(path);
  // Forty bytes from the middle of the file are enough to find its stored copy. If the file were
  // compressed, the search would fail and the ASSERT would say so.
  auto at = std::search(b.begin(), b.end(), noise.begin() + 100, noise.begin() + 140);
  ASSERT_NE(at, b.end());
  *at ^= 1;
  // The damage is written back to the same path and stays for the steps below, which is why they
  // ask for particular findings and no longer for a count.
  write_bytes(path, b);
  r = checked(path);
  EXPECT_TRUE(has(r, "DATA", "block record damaged")) << ::testing::PrintToString(whats(r));

  // A block marked bad in its first page's tags.
  Bytes bb = read_bytes(path);
  const std::size_t data_at = 0x20000;  // TABLE 64 KiB, BOOT 64 KiB
  // Three times 65536 is the start of the fourth 64 KiB block, the last of this 0x40000-byte
  // volume; the finding counts blocks so that this one is number 4.
  bb[data_at + 3 * 65536 + 500 + 9] = 0;
  write_bytes(dir_.file("badblock.bin"), bb);
  r = checked(dir_.file("badblock.bin"));
  EXPECT_TRUE(has(r, "DATA", "bad block 4")) << ::testing::PrintToString(whats(r));

  // The release block lies in the first partition by address (here the TABLE at 0):
  // stamped, then its CRC broken.
  auto loaded = flash::flash_load_bin(path.c_str());
  ASSERT_TRUE(loaded);
  auto img = loaded.take();
  ASSERT_TRUE(flash::flash_add_release(img.get(), 1, "R1.0").is_ok());
  const std::string stamped = dir_.file("stamped.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), stamped.c_str(), 1).is_ok());
  Bytes s = read_bytes(stamped);
  // The block fills the last 512 bytes of the 64 KiB partition, from 0xFE00 to its end.
  const std::size_t block = 0x10000 - 512;  // TABLE: 64 KiB at 0
  // Confirms that the release block is where the next steps expect it; otherwise the flip at block
  // + 10 would hit something else.
  ASSERT_EQ(load_le32(s.data() + block), 0x12345678u);
  r = checked(stamped);
  // Only release findings of TABLE are ruled out, since DATA still carries the damage from above.
  EXPECT_FALSE(has(r, "TABLE", "release")) << ::testing::PrintToString(whats(r));
  s[block + 10] ^= 1;
  write_bytes(stamped, s);
  r = checked(stamped);
  EXPECT_TRUE(has(r, "TABLE", "release block CRC-32")) << ::testing::PrintToString(whats(r));

  // zlib mode: sound, then a damaged block.
  data("kern.bin", pattern(50000, 2));
  std::string z = image({"KERNEL kern.bin true RAW ro 0 1 auto 0x20000 0"}, "z.bin", "zlibmode true\n");
  Bytes zb = read_bytes(z);
  // An image in this mode starts with its signature and not with a partition table, so the offsets
  // used for plain images do not hold here.
  ASSERT_EQ(std::memcmp(zb.data(), "zlibmode", 8), 0);
  r = checked(z);
  EXPECT_TRUE(r.zlib_mode);
  EXPECT_TRUE(r.findings.empty()) << ::testing::PrintToString(whats(r));
  // Byte 1444 of the file, well past the signature, so the image is still recognised and the
  // damage shows when a block is inflated.
  zb[8 + 1024 + 12 + 400] ^= 0x20;
  write_bytes(z, zb);
  r = checked(z);
  EXPECT_TRUE(has(r, "image", "block does not inflate")) << ::testing::PrintToString(whats(r));
}

TEST_F(InspectTest, NotAnImageAndTheCommandsExitStatuses) {
  // Three ways of not being an image: 600 bytes are fewer than the 1024 of a table, the 8192 bytes
  // of noise hold no valid one, and the third file does not exist.
  write_bytes(dir_.file("short.bin"), pattern(600));
  write_bytes(dir_.file("noise.bin"), pattern(8192, 4));
  for (const char* f : {"short.bin", "noise.bin", "missing.bin"}) {
    SCOPED_TRACE(f);
    EXPECT_FALSE(flash::check_image_file(dir_.file(f).c_str()).ok());
  }
  const std::string good = mixed();
  Bytes bad = read_bytes(good);
  // The table keeps the CRC of the old byte, so check has one mismatch to report.
  bad[0x10000 + 5] ^= 1;
  write_bytes(dir_.file("bad.bin"), bad);
  const std::string bin = shell_binary();
  std::string out;
  // The statuses tested here: 0 for a sound image, or for two equal ones with diff; 1 when there
  // is something to report; 2 when the input is refused.
  EXPECT_EQ(run_command(bin + " check " + good, &out), 0);
  EXPECT_NE(out.find(": sound\n"), std::string::npos) << out;
  EXPECT_EQ(run_command(bin + " check " + dir_.file("bad.bin"), &out), 1);
  EXPECT_NE(out.find("KERNEL: partition CRC-32"), std::string::npos) << out;
  EXPECT_NE(out.find(": 1 finding\n"), std::string::npos) << out;
  EXPECT_EQ(run_command(bin + " check " + dir_.file("noise.bin") + " 2>/dev/null", &out), 2);
  // The JSON form parses and names the same finding.
  EXPECT_EQ(run_command(bin + " check --json " + dir_.file("bad.bin") +
                            " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                            "assert not d[\"sound\"]; f=d[\"findings\"]; assert len(f)==1 and "
                            "f[0][\"partition\"]==\"KERNEL\", f; print(\"ok\")'",
                        &out),
            0);
  EXPECT_EQ(out, "ok\n");
  EXPECT_EQ(run_command(bin + " diff " + good + " " + good, &out), 0);
  // Equal images print nothing at all, so a script can go by the output as well as by the status.
  EXPECT_EQ(out, "");
  EXPECT_EQ(run_command(bin + " diff " + good + " " + dir_.file("bad.bin"), &out), 1);
  EXPECT_EQ(run_command(bin + " diff --json " + good + " " + dir_.file("bad.bin") +
                            " | python3 -c 'import json,sys; d=json.load(sys.stdin); "
                            "assert not d[\"same\"]; print(sorted(c[\"change\"] for c in d[\"changes\"]))'",
                        &out),
            0);
  EXPECT_EQ(out, "['differ']\n");  // the table still records the old CRC: only the bytes differ
  EXPECT_EQ(run_command(bin + " diff " + good + " " + dir_.file("noise.bin") + " 2>/dev/null", &out), 2);
  EXPECT_EQ(run_command(bin + " map " + dir_.file("noise.bin") + " " + dir_.file("m.svg") + " 2>/dev/null", &out), 2);
  // A picture named like its image (a slip of the shell's completion) never replaces it.
  const Bytes before = read_bytes(dir_.file("bad.bin"));
  // Standard error is merged into the output so the refusal can be read; the comparison at the end
  // shows that the image kept its bytes.
  EXPECT_EQ(run_command(bin + " map " + dir_.file("bad.bin") + " " + dir_.file("bad.bin") + " 2>&1", &out), 2);
  EXPECT_NE(out.find("is the image itself; nothing written"), std::string::npos) << out;
  EXPECT_EQ(read_bytes(dir_.file("bad.bin")), before);
}

// Random damage to file systems that the standard tools can read: whatever they notice,
// check notices.
TEST_F(InspectTest, NoticesWhatTheStandardToolsNotice) {
  if (std::system("command -v unsquashfs >/dev/null && command -v fsck.cramfs >/dev/null") != 0)
    GTEST_SKIP() << "unsquashfs or fsck.cramfs missing";
  struct Fs {
    const char* fixture;
    const char* type;
    bool cramfs;
  };
  const Fs systems[] = {{"squashfs4/v4_default.sqsh", "SQUASHFS", false},
                        {"squashfs4/v4_bigdir.sqsh", "SQUASHFS", false},
                        {"squashfs4/v4_gzip.sqsh", "SQUASHFS", false},
                        {"squashfs4/v4_comp_lzo.sqsh", "SQUASHFS", false},
                        {"squashfs4/v4_comp_lz4.sqsh", "SQUASHFS", false},
                        {"squashfs4/v4_comp_zstd.sqsh", "SQUASHFS", false},
                        {"squashfs3/v3_stdmagic.sqsh", "SQUASHFS", false},
                        {"cramfs/cramfs_plain.cramfs", "CRAMFS", true},
                        {"cramfs/cramfs_nodes.cramfs", "CRAMFS", true}};
  // A fixed seed repeats the same damage on each run, so the iteration number in a failure is
  // enough to find the bytes again.
  std::mt19937 rng(20261225);
  int both = 0;
  for (const Fs& s : systems) {
    SCOPED_TRACE(s.fixture);
    const Bytes fs = read_bytes(fixture(s.fixture));
    data("fs.img", fs);
    const std::string path = image({std::string("FS fs.img false ") + s.type + " ro 0 1 auto 0x400000 0"}, "t.bin");
    const Bytes base = read_bytes(path);
    // Not 0 for every fixture: the one with the standard magic is refused even when undamaged.
    // Damage must add to this count, or the refusal alone would satisfy the test.
    const std::size_t baseline = checked(path).findings.size();
    // The range that damage may hit, so that it does not land in padding. The major version is at
    // byte 28; version 4 keeps its used size at 40 and version 3 at 63. For cramfs it is the whole
    // file.
    const std::size_t used = s.cramfs ? fs.size()
                             : load_le16(fs.data() + 28) == 4 ? load_le64(fs.data() + 40)
                                                              : load_le64(fs.data() + 63);
    for (int it = 0; it < 25; ++it) {
      Bytes b = base;
      // Two bytes are replaced at random. A new byte can equal the old one or lie where nobody
      // looks, so not every round makes a fault.
      for (int k = 0; k < 2; ++k) b[0x10000 + rng() % used] = static_cast<std::uint8_t>(rng());
      // Without a new CRC, fsck.cramfs would reject the copy for its checksum alone and the
      // comparison would never get to the structures.
      if (s.cramfs) fix_cramfs_crc(b, 0x10000);
      write_bytes(dir_.file("m.bin"), b);
      // The standard tools know nothing of partition tables, so they get the same damaged file
      // system cut out of the image, without the padding behind it.
      write_bytes(dir_.file("m.fs"), Bytes(b.begin() + 0x10000, b.begin() + 0x10000 + static_cast<std::ptrdiff_t>(fs.size())));
      std::string out;
      // The old output directory is removed first, as unsquashfs reports an error when it exists
      // already. For SquashFS the output is grep's count of lines that speak of an error, and the
      // pipeline's status is grep's too, which is why only cramfs is judged by status.
      const std::string cmd = s.cramfs
          ? "fsck.cramfs " + dir_.file("m.fs") + " >/dev/null 2>&1"
          : "rm -rf " + dir_.file("x") + "; unsquashfs -no-progress -d " + dir_.file("x") + " " +
                dir_.file("m.fs") + " 2>&1 | grep -ci 'error\\|failed\\|fatal'";
      const int rc = run_command(cmd, &out);
      const bool theirs = s.cramfs ? rc != 0 : std::atoi(out.c_str()) > 0;
      flash::CheckReport r = checked(dir_.file("m.bin"));
      // The comparison goes one way: check may find damage that the tools pass over, and such
      // rounds are not counted.
      if (theirs) {
        ++both;
        EXPECT_GT(r.findings.size(), baseline) << "iteration " << it << " " << out;
      }
    }
  }
  EXPECT_GT(both, 20);  // the damage was seen often enough for the comparison to mean something
}

// A 600-entry directory carries index entries; mksquashfs -noI stores the inode table
// as it is, so an index entry's name can be changed in place.
TEST_F(InspectTest, DirectoryIndexEntriesMatchTheirRuns) {
  if (std::system("command -v mksquashfs >/dev/null") != 0) GTEST_SKIP() << "mksquashfs missing";
  const std::string tree = dir_.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tree + "/many").c_str(), 0755), 0);
  // Each name has 43 characters and each directory entry an 8-byte header, so 600 of them take
  // about 30600 bytes. That spans several 8 KiB metadata blocks, which is what makes an index
  // useful. The four digits keep the sorted order equal to the numbering.
  for (int i = 1; i <= 600; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/many/entry_%04d_with_a_rather_long_file_name.txt", i);
    write_text(tree + name, std::to_string(i));
  }
  std::string out;
  ASSERT_EQ(run_command("mksquashfs " + tree + " " + dir_.file("big.img") +
                            " -noI -comp xz -no-progress -quiet >/dev/null 2>&1",
                        &out),
            0);
  const std::string path = image({"FS big.img false SQUASHFS ro 0 1 auto 0x100000 0"}, "big.bin");
  flash::CheckReport r = checked(path);
  // The index that mksquashfs wrote must be accepted before a changed one can count as a finding.
  EXPECT_TRUE(r.findings.empty()) << ::testing::PrintToString(whats(r));
  Bytes b = read_bytes(path);
  const std::size_t fs = 0x10000;
  // The superblock holds the start of the inode table at 64 and of the directory table at 72, both
  // relative to the file system.
  const std::size_t it = fs + load_le64(b.data() + fs + 64), dt = fs + load_le64(b.data() + fs + 72);
  const std::string needle = "entry_";
  // The search stops at the directory table. Within the inode table, file names occur only in
  // index entries, so the first hit is one of these and not the directory entry it refers to.
  auto at = std::search(b.begin() + static_cast<std::ptrdiff_t>(it), b.begin() + static_cast<std::ptrdiff_t>(dt),
                        needle.begin(), needle.end());
  ASSERT_NE(at, b.begin() + static_cast<std::ptrdiff_t>(dt));
  // Same length, so no size or offset changes; the index merely stops agreeing with the name at
  // the start of its run.
  at[6] = '9';  // "entry_0161..." becomes "entry_9161..."
  write_bytes(path, b);
  r = checked(path);
  EXPECT_TRUE(has(r, "FS", "directory index entry names \"entry_9")) << ::testing::PrintToString(whats(r));
}

TEST_F(InspectTest, DiffListsSettingsPartitionsAndFiles) {
  const std::string a = mixed("a.bin");
  auto loaded = flash::flash_load_bin(a.c_str());
  ASSERT_TRUE(loaded);
  auto img = loaded.take();
  const Bytes text = {'n', 'e', 'w', '\n'};
  // The path is the partition, a slash and the path inside its file system, so "ROOT//added.txt"
  // is /added.txt in ROOT, which the report writes as ROOT:/added.txt.
  ASSERT_GT(flash::flash_write(img.get(), "ROOT//added.txt", text.data(), 4), 0);
  ASSERT_EQ(flash::flash_rm(img.get(), "SQ4//README.txt"), 0);
  partition_data* k = flash::flash_get_partition(img.get(), "KERNEL");
  ASSERT_TRUE(k);
  // A copy of the used bytes only. The two flips below, at 0x100 and 0x200, account for the first
  // difference and the count of 2 expected from diff.
  Bytes kb(k->data(), k->data() + k->info->used_size);
  kb[0x100] ^= 1;
  kb[0x200] ^= 1;
  ASSERT_EQ(flash::partition_update(k, kb.data(), kb.size()), 0);
  const std::string b = dir_.file("b.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), b.c_str(), 0).is_ok());
  flash::DiffReport r = flash::diff_image_files(a.c_str(), b.c_str());
  ASSERT_TRUE(r.status) << r.status.message();
  const std::string t = flash::diff_text(r);
  EXPECT_NE(t.find("raw differ: KERNEL (first difference at +0x100, 2 bytes differ)\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Only in B: ROOT:/added.txt\n"), std::string::npos) << t;
  EXPECT_NE(t.find("Only in A: SQ4:/README.txt\n"), std::string::npos) << t;
  EXPECT_NE(t.find("partition CRC changed: KERNEL"), std::string::npos) << t;
  // Stable: partitions in name order, each partition's files in path order.
  EXPECT_LT(t.find("KERNEL"), t.find("ROOT:"));
  EXPECT_LT(t.find("ROOT:"), t.find("SQ4:"));
  // A second run over the same two files must give the same text, byte for byte.
  EXPECT_EQ(flash::diff_text(flash::diff_image_files(a.c_str(), b.c_str())), t);

  // Settings and layout: another table version, a partition moved, resized and added.
  data("logo.bin", pattern(3000, 8));
  // Measured against a.bin, KERNEL grows from 0x20000 to 0x30000 and so pushes ROOT from 0x30000
  // to 0x40000, LOGO is new and SQ4 is gone. The kernel and root files are those that mixed()
  // wrote.
  std::string c = conf("flash_size 16M\ntable_version 4\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
                       "KERNEL kern.bin true RAW ro 0 1 auto 0x30000 0\n"
                       "ROOT root.img true CRAMFS ro 0 1 auto 0x100000 0\n"
                       "LOGO logo.bin true RAW ro 0 1 auto 0x10000 0\n",
                       "c.conf");
  auto cimg = load(c);
  ASSERT_TRUE(cimg);
  ASSERT_TRUE(flash::flash_save(cimg.get(), dir_.file("c.bin").c_str(), 1).is_ok());
  r = flash::diff_image_files(a.c_str(), dir_.file("c.bin").c_str());
  const std::string u = flash::diff_text(r);
  EXPECT_NE(u.find("setting changed: table_version (2 -> 4)\n"), std::string::npos) << u;
  // Sizes are printed in decimal and offsets in hexadecimal: 131072 is 0x20000 and 196608 is
  // 0x30000.
  EXPECT_NE(u.find("partition resized: KERNEL (131072 -> 196608)\n"), std::string::npos) << u;
  EXPECT_NE(u.find("partition moved: ROOT (0x30000 -> 0x40000)\n"), std::string::npos) << u;
  EXPECT_NE(u.find("partition added: LOGO"), std::string::npos) << u;
  EXPECT_NE(u.find("partition removed: SQ4"), std::string::npos) << u;
}

// A second name of a file is a hard link to the first; made a file of its own, with the
// same bytes, it is a change.
TEST_F(InspectTest, DiffSeesHardLinks) {
  const std::string a = mixed("a.bin");
  auto loaded = flash::flash_load_bin(a.c_str());
  ASSERT_TRUE(loaded);
  auto img = loaded.take();
  Bytes same(1234);
  // The content has to be read before the name is removed; it then goes back unchanged, so the
  // kind of entry is the only thing diff can object to.
  ASSERT_EQ(flash::flash_read(img.get(), "SQ4//links/hard_b", same.data(), 1234, 0), 1234);
  ASSERT_EQ(flash::flash_rm(img.get(), "SQ4//links/hard_b"), 0);
  ASSERT_GT(flash::flash_write(img.get(), "SQ4//links/hard_b", same.data(), 1234), 0);
  const std::string b = dir_.file("b.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), b.c_str(), 0).is_ok());
  flash::DiffReport r = flash::diff_image_files(a.c_str(), b.c_str());
  ASSERT_TRUE(r.status) << r.status.message();
  const std::string t = flash::diff_text(r);
  // The closing bracket is left out, since other differences of the entry may follow the type.
  EXPECT_NE(t.find("Files A:SQ4:/links/hard_b and B:SQ4:/links/hard_b differ (type hard link -> file"),
            std::string::npos) << t;
  // Taking away one name must not make the remaining one look changed.
  EXPECT_EQ(t.find("hard_a"), std::string::npos) << t;
}

// Raw partitions longer than the window diff compares at a time: differences counted
// across windows, the first where it is, equal partitions silent.
TEST_F(InspectTest, DiffOfPartitionsLargerThanAWindowCountsEveryDifference) {
  // 17 MiB of data. The three changes lie near the start, just past 16 MiB and in the very last
  // byte, so a comparison that stopped early or counted from a wrong base would show.
  const Bytes big = pattern(std::size_t{17} << 20, 5);
  Bytes changed = big;
  changed[0x10] ^= 1;
  changed[(std::size_t{16} << 20) + 5] ^= 1;
  changed.back() ^= 1;
  // Two partitions of 18 MiB do not fit the default 16 MiB flash, hence the larger setting.
  const std::string extra = "flash_size 64M\n";
  data("same.bin", big);
  data("big.bin", big);
  const std::string a = image({"SAME same.bin true RAW ro 0 1 auto 0x1200000 0",
                               "BIG big.bin true RAW ro 0 1 auto 0x1200000 0"}, "a.bin", extra);
  // Only big.bin changes between the two builds; the lines of the configuration stay the same, so
  // nothing but content can differ.
  data("big.bin", changed);
  const std::string b = image({"SAME same.bin true RAW ro 0 1 auto 0x1200000 0",
                               "BIG big.bin true RAW ro 0 1 auto 0x1200000 0"}, "b.bin", extra);
  flash::DiffReport r = flash::diff_image_files(a.c_str(), b.c_str());
  ASSERT_TRUE(r.status) << r.status.message();
  const std::string t = flash::diff_text(r);
  EXPECT_NE(t.find("raw differ: BIG (first difference at +0x10, 3 bytes differ)\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("SAME"), std::string::npos) << t;
}

// diff names each xattr added, removed or changed on an entry; check calls the edited
// image sound.
TEST_F(InspectTest, DiffNamesXattrChanges) {
  auto loaded = squashfs::squashfs_load_memory(ByteView(read_bytes(fixture("squashfs4/v4_xattrs.sqsh"))));
  ASSERT_TRUE(loaded.ok());
  squashfs::squashfs_entry* root = (*loaded)->root_entry;
  squashfs::squashfs_entry* passwd = squashfs::squashfs_find(root, "/etc/passwd");
  ASSERT_TRUE(passwd && passwd->cur_inode.xattrs);
  // The list is const and held by a shared pointer, so a copy is edited and put in its place.
  // Changing it where it is could alter other entries that hold the same list.
  squashfs::XattrList edited = *passwd->cur_inode.xattrs;  // selinux label, user.comment
  // One change of each kind: the first attribute gets another last byte, the second is dropped and
  // a new one is added.
  edited[0].value.back() = 'X';
  edited.erase(edited.begin() + 1);
  edited.push_back({"user.new", {'1'}});
  passwd->cur_inode.xattrs = std::make_shared<const squashfs::XattrList>(edited);
  auto rebuilt = squashfs::squashfs_mmap(root);
  ASSERT_TRUE(rebuilt.ok() && *rebuilt);
  data("a.img", read_bytes(fixture("squashfs4/v4_xattrs.sqsh")));
  data("b.img", **rebuilt);
  const std::string a = image({"SQ4 a.img true SQUASHFS ro 0 1 auto 0x100000 0"}, "a.bin");
  const std::string b = image({"SQ4 b.img true SQUASHFS ro 0 1 auto 0x100000 0"}, "b.bin");
  const std::string t = flash::diff_text(flash::diff_image_files(a.c_str(), b.c_str()));
  EXPECT_NE(t.find("B:SQ4:/etc/passwd differ (xattr security.selinux changed, xattr user.comment removed, "
                   "xattr user.new added)"),
            std::string::npos)
      << t;
  // An entry that was not edited must stay out of the report, even though the whole file system
  // was written anew.
  EXPECT_EQ(t.find("/etc/shadow"), std::string::npos) << t;
  flash::CheckReport c = checked(b);
  EXPECT_TRUE(c.findings.empty()) << ::testing::PrintToString(whats(c));
}

// The tree the next test edits: a file of blocks and a fragment tail, one with sparse
// blocks, two names of one file and a file left alone.
void diff_tree(const std::string& dir) {
  // Fails if the directory exists, so each tree needs a name of its own.
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string text;
  for (int i = 0; text.size() < 10000; ++i) text += "line " + std::to_string(i) + " of a config\n";
  // 10000 = 2 * 4096 + 1808, so with 4 KiB blocks the last 1808 bytes are the tail.
  text.resize(10000);  // two 4 KiB blocks and a tail
  write_text(dir + "/blocks.txt", text);
  // Three blocks of zeros, which can be kept as holes, and then 100 bytes that are not zero.
  Bytes sparse(3 * 4096 + 100, 0);
  std::fill(sparse.end() - 100, sparse.end(), 7);
  write_bytes(dir + "/sparse.bin", sparse);
  write_text(dir + "/hard_a", text.substr(0, 5000));
  ASSERT_EQ(::link((dir + "/hard_a").c_str(), (dir + "/hard_b").c_str()), 0);
  write_text(dir + "/same.txt", "unchanged\n");
}

// The tree's times, as SquashFS keeps them, pinned: the trees differ in content only.
void pin_times(const std::string& dir) {
  // To be called after the last write to a tree, because writing sets the times again. hard_b is
  // not in the list below: it shares its inode, and so its times, with hard_a. The empty name
  // stands for the directory itself.
  const timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  for (const char* name : {"", "/blocks.txt", "/sparse.bin", "/hard_a", "/same.txt"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + name).c_str(), t, 0), 0) << dir << name;
}

// Where the first data block of a file of a file system lies in an image file.
std::size_t first_block(const Bytes& img, bool cram, const char* path) {
  const Bytes magic = cram ? Bytes{0x45, 0x3D, 0xCD, 0x28} : Bytes{'h', 's', 'q', 's'};
  // Starts behind the 64 KiB table. Since the result is counted from the start of the image, a
  // real one is at least 0x10000 and 0 is free to mean that nothing was found.
  const std::size_t at = static_cast<std::size_t>(
      std::search(img.begin() + 0x10000, img.end(), magic.begin(), magic.end()) - img.begin());
  const Bytes fs(img.begin() + static_cast<std::ptrdiff_t>(at), img.end());
  if (cram) {
    Result<cramfs::Tree> t = cramfs::cramfs_load_memory(fs.data(), fs.size());
    const cramfs::entry* e = t ? cramfs::cramfs_find(t->get(), path) : nullptr;
    const std::optional<ByteView> b = e ? e->buf.coded_block(0) : std::nullopt;
    // The block is a view into the loaded bytes; the distance from their start plus the file
    // system's place gives the offset in the image. An offset is returned because fs, which the
    // view points into, ends with this function.
    return b ? at + static_cast<std::size_t>(b->data - e->image->bytes) : 0;
  }
  auto t = squashfs::squashfs_load_memory(ByteView(fs));
  const squashfs::squashfs_entry* e = t ? squashfs::squashfs_find((*t)->root_entry, path) : nullptr;
  // In SquashFS the inode records where the file's first data block starts, relative to the file
  // system.
  return e ? at + static_cast<std::size_t>(e->cur_inode.start) : 0;
}

// diff reads each file system once, digesting files as they are decoded: what it finds
// changed in blocks, fragment tails, sparse blocks and linked files, and what a damaged
// block makes of a file (SquashFS: the file system cannot be read; cramfs: that file).
TEST_F(InspectTest, DiffSeesEachKindOfContentChange) {
  struct Case {
    const char* what;
    std::function<void(const std::string& tree)> edit;  // of B's tree
    bool damage;                                         // a byte of blocks.txt's first block
    const char* squashfs;  // the line diff prints, for SQ and for CR
    const char* cramfs;
    const char* unsaid;    // what it must not print
  };
  // Keeps the length and changes one byte. The linked-file case relies on the write reaching the
  // existing inode, because it expects hard_b to change along with hard_a.
  auto poke = [](const std::string& file, std::size_t at, std::uint8_t v) {
    Bytes b = read_bytes(file);
    b[at] = v;
    write_bytes(file, b);
  };
  // With 4 KiB blocks, offset 5000 is in the second block of blocks.txt and 9999 is the last byte
  // of its tail. Offset 4100 is in the second hole of sparse.bin, which then has to be stored as a
  // block. The generated text holds no '#', so these pokes do change a byte.
  const Case cases[] = {
      {"a data block", [&](const std::string& t) { poke(t + "/blocks.txt", 5000, '#'); }, false,
       "Files A:SQ:/blocks.txt and B:SQ:/blocks.txt differ (content)\n",
       "Files A:CR:/blocks.txt and B:CR:/blocks.txt differ (content)\n", "same.txt"},
      {"a fragment tail", [&](const std::string& t) { poke(t + "/blocks.txt", 9999, '#'); }, false,
       "Files A:SQ:/blocks.txt and B:SQ:/blocks.txt differ (content)\n",
       "Files A:CR:/blocks.txt and B:CR:/blocks.txt differ (content)\n", "same.txt"},
      {"a sparse block", [&](const std::string& t) { poke(t + "/sparse.bin", 4100, 1); }, false,
       "Files A:SQ:/sparse.bin and B:SQ:/sparse.bin differ (content)\n",
       "Files A:CR:/sparse.bin and B:CR:/sparse.bin differ (content)\n", "blocks.txt"},
      // SquashFS names the file once, as its first name; cramfs keeps no links.
      {"a linked file", [&](const std::string& t) { poke(t + "/hard_a", 10, '#'); }, false,
       "Files A:SQ:/hard_a and B:SQ:/hard_a differ (content)\n",
       "Files A:CR:/hard_b and B:CR:/hard_b differ (content)\n", "sparse.bin"},
      {"a damaged block", [](const std::string&) {}, true,
       "partition unreadable: SQ (the file system of ",
       "Files A:CR:/blocks.txt and B:CR:/blocks.txt differ (content)\n", "same.txt"},
  };
  diff_tree(dir_.file("t"));
  pin_times(dir_.file("t"));
  // The same tree is packed twice, as SquashFS and as cramfs. Image A is built once, and each case
  // is compared with it.
  const std::string a = image({"SQ t true SQUASHFS ro 0 1 auto 0x100000 0 block_size=4096",
                               "CR t true CRAMFS ro 0 1 auto 0x100000 0"}, "a.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The position in the array numbers the tree, since diff_tree() cannot reuse a directory.
    const std::string tree = dir_.file(std::string("t_") + std::to_string(&c - cases));
    diff_tree(tree);
    c.edit(tree);
    // After the edit, or the new time of the poked file would be reported as a difference too.
    pin_times(tree);
    const std::string name = std::string("b") + std::to_string(&c - cases) + ".bin";
    // The configuration takes names relative to the test's directory, so that path and the slash
    // after it are cut off.
    const std::string rel = tree.substr(dir_.path().size() + 1);
    const std::string b = image({"SQ " + rel + " true SQUASHFS ro 0 1 auto 0x100000 0 block_size=4096",
                                 "CR " + rel + " true CRAMFS ro 0 1 auto 0x100000 0"}, name);
    if (c.damage) {
      Bytes img = read_bytes(b);
      for (bool cram : {false, true}) {
        const std::size_t at = first_block(img, cram, "/blocks.txt");
        ASSERT_GT(at, 0u);
        // The ninth byte of the packed block is inverted in both file systems. The table is left
        // as it is, so the image opens and the fault appears only when the file is decoded.
        img[at + 8] ^= 0xFF;
      }
      write_bytes(b, img);
    }
    flash::DiffReport r = flash::diff_image_files(a.c_str(), b.c_str());
    // One unreadable partition makes the status a failure, yet the report is still filled: the
    // cramfs line is expected in it below.
    EXPECT_EQ(r.status.is_ok(), !c.damage) << r.status.message();
    const std::string t = flash::diff_text(r);
    EXPECT_NE(t.find(c.squashfs), std::string::npos) << t;
    EXPECT_NE(t.find(c.cramfs), std::string::npos) << t;
    EXPECT_EQ(t.find(c.unsaid), std::string::npos) << t;
  }
}

// Peak resident memory of this test process, in KiB.
long peak_kib() {
  rusage use{};
  // If the call fails, the largest value is returned, so the limit in the test fails instead of
  // passing unmeasured. The figure is a high-water mark of the whole process and includes tests
  // that ran before.
  return getrusage(RUSAGE_SELF, &use) == 0 ? use.ru_maxrss : LONG_MAX;
}

TEST_F(InspectTest, TreesOfPartitionsClaimingGigabytesAreReadWithoutHoldingThem) {
  // diff: both tables claim near 4 GiB for ROOT; the trees are still compared.
  const std::string a = mixed("a.bin");
  auto loaded = flash::flash_load_bin(a.c_str());
  ASSERT_TRUE(loaded);
  auto img = loaded.take();
  const Bytes text = {'n', 'e', 'w', '\n'};
  ASSERT_GT(flash::flash_write(img.get(), "ROOT//added.txt", text.data(), 4), 0);
  const std::string b = dir_.file("b.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), b.c_str(), 0).is_ok());
  // Both tables get the same claim, so the sizes agree and only the added file is left as a
  // difference. 0xFFF00000 is 1 MiB short of 4 GiB, far more than the files hold.
  for (const std::string& path : {a, b}) {
    Bytes bytes = read_bytes(path);
    edit_table(bytes, [](partition_table& t) { entry(t, "ROOT")->total_size = 0xFFF00000; });
    write_bytes(path, bytes);
  }
  flash::DiffReport r = flash::diff_image_files(a.c_str(), b.c_str());
  ASSERT_TRUE(r.status) << r.status.message();
  const std::string t = flash::diff_text(r);
  EXPECT_NE(t.find("Only in B: ROOT:/added.txt\n"), std::string::npos) << t;

  // check: a minifs DATA volume claiming as much is still mounted and walked.
  std::string tree = dir_.file("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  write_bytes(tree + "/sat.db", {0xBF, 0xBF, 0xFB, 0xFB, 1, 0, 0, 0, 1, 0, 0x12, 0x34, 4, 0, 0, 0, 7, 0, 0, 0,
                                 'a', 'b', 'c', 'd'});  // one record, its CRC-16 wrong
  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " mkminifs " + tree + " " + dir_.file("data.img") + " >/dev/null", &out), 0);
  // DATA is the only partition after TABLE here, so its false size cannot overlap another one.
  Bytes m = read_bytes(image({"DATA data.img false MINIFS rw 0 1 auto 0x40000 0"}, "m.bin"));
  edit_table(m, [](partition_table& tb) { entry(tb, "DATA")->total_size = 0xFFF00000; });
  const std::string mp = dir_.file("m.bin");
  write_bytes(mp, m);
  flash::CheckReport c = checked(mp);
  EXPECT_TRUE(has(c, "DATA", "fails its CRC-16")) << ::testing::PrintToString(whats(c));
  // The limit is 1 GiB, given in KiB. Reading even one of the claimed partitions into memory would
  // take nearly four times as much.
  EXPECT_LT(peak_kib(), 1024L * 1024);
}

TEST_F(InspectTest, MapHasOneShapePerPartitionWithItsAttributes) {
  data("kern.bin", pattern(100000, 3));
  fixture_copy("cramfs/cramfs_plain.cramfs", "root.img");
  // A gap between KERNEL and ROOT, a reserved area at the end of ROOT.
  std::string path = image({"KERNEL kern.bin true RAW ro 0 1 auto 0x20000 0",
                            "ROOT root.img true CRAMFS ro 0 1 0x40000 0x100000 0x8000"});
  Bytes b = read_bytes(path);
  // These are the configured sizes, stated here because the expected lines below print them:
  // 131072 and 1048576.
  edit_table(b, [](partition_table& t) {
    entry(t, "KERNEL")->total_size = 0x20000;
    entry(t, "ROOT")->total_size = 0x100000;
  });
  write_bytes(path, b);
  auto img = flash::inspect_open(path.c_str());
  ASSERT_TRUE(img) << img.status().message();
  // Any bytes in a name (here not UTF-8 and markup) still give a document that parses.
  Bytes odd = read_bytes(path);
  // Seven bytes including the terminating zero: a letter, a byte that is not valid UTF-8, three
  // characters with a meaning in XML, and a control character that XML 1.0 does not allow even
  // when escaped.
  edit_table(odd, [](partition_table& t) { std::memcpy(entry(t, "KERNEL")->name, "K\xff<&\"\x01", 7); });
  write_bytes(dir_.file("odd.bin"), odd);
  auto odd_img = flash::inspect_open(dir_.file("odd.bin").c_str());
  ASSERT_TRUE(odd_img) << odd_img.status().message();
  write_text(dir_.file("odd.svg"), flash::map_svg(**odd_img, "odd", false));
  std::string parsed;
  // Python's XML parser stops at the first malformed character, so getting to "ok" shows that the
  // name was made harmless to the document.
  EXPECT_EQ(run_command("python3 -c \"import xml.etree.ElementTree as E; E.parse('" + dir_.file("odd.svg") +
                            "'); print('ok')\"",
                        &parsed),
            0);
  EXPECT_EQ(parsed, "ok\n");
  // The scale may change how wide the shapes are drawn but not the attributes, so both rounds
  // expect the same output.
  for (bool log_scale : {false, true}) {
    SCOPED_TRACE(log_scale);
    write_text(dir_.file("m.svg"), flash::map_svg(**img, "a <test> & title", log_scale));
    // The script reads the numbers from the data- attributes and asks of the drawing only that
    // each width is above zero. The title passed above contains markup, so a title that was not
    // escaped would break the parse here.
    const std::string script =
        "import xml.etree.ElementTree as E\n"
        "ns='{http://www.w3.org/2000/svg}'\n"
        "t=E.parse('" + dir_.file("m.svg") + "')\n"
        "rects=[r for r in t.iter(ns+'rect')]\n"
        "for r in rects:\n"
        "  if r.get('class')=='partition':\n"
        "    a=r.attrib; print('P',a['data-name'],a['data-type'],a['data-start'],a['data-total'],a['data-used'],a['data-reserved'],float(a['width'])>0)\n"
        "print('gaps',sum(1 for r in rects if r.get('class')=='gap'))\n"
        "print('reserved',sum(1 for r in rects if r.get('class')=='reserved'))\n"
        "print('copies',[l.get('data-offset') for l in t.iter(ns+'line') if l.get('class')=='table-copy'])\n";
    write_text(dir_.file("m.py"), script);
    std::string out;
    ASSERT_EQ(run_command("python3 " + dir_.file("m.py"), &out), 0);
    // ROOT was placed at 0x40000 = 262144, while KERNEL ends at 0x30000; that is the first gap.
    // Its reserved 0x8000 bytes appear as 32768, and its used size is the size of the fixture.
    // TABLE uses the 1024 bytes of the one table at offset 0.
    EXPECT_EQ(out,
              "P TABLE RAW 0 65536 1024 0 True\n"
              "P KERNEL RAW 65536 131072 100000 0 True\n"
              "P ROOT CRAMFS 262144 1048576 " + std::to_string(read_bytes(fixture("cramfs/cramfs_plain.cramfs")).size()) +
              " 32768 True\n"
              "gaps 2\n"  // KERNEL to ROOT, and ROOT to the end of the file
              "reserved 1\n"
              "copies ['0']\n");
  }
}

TEST_F(InspectTest, SourceDateEpochMakesBuildsIdentical) {
  data("kern.bin", pattern(70000, 3));
  fixture_copy("cramfs/cramfs_plain.cramfs", "root.img");
  fixture_copy("squashfs4/v4_default.sqsh", "sq4.img");
  std::string c = conf("flash_size 8M\ntable_version 2\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
                       "KERNEL kern.bin true RAW ro 0 1 auto 0x20000 0\n"
                       "ROOT root.img true CRAMFS ro 0 1 auto 0x100000 0\n"
                       "SQ4 sq4.img true SQUASHFS ro 0 1 auto 0x100000 0\n");
  // Two builds: different days, thread counts and umasks.
  auto build = [&](std::int64_t day, int threads, mode_t mask, const char* out) {
    // The pinned clock, the thread count and the umask belong to the whole process, so each is put
    // back before the lambda returns.
    clock::pin_wall(day);
    squashfs::writer::set_deflator_threads(threads);
    mode_t old = ::umask(mask);
    auto img = load(c);
    // EXPECT throughout, because the lambda returns the image's bytes and a fatal assertion could
    // not leave it.
    EXPECT_TRUE(img);
    // A node added on that day takes its time from the clock too.
    const Bytes text = {'x'};
    EXPECT_GT(flash::flash_write(img.get(), "SQ4//stamp.txt", text.data(), 1), 0);
    EXPECT_TRUE(flash::flash_save(img.get(), dir_.file(out).c_str(), 0).is_ok());
    ::umask(old);
    squashfs::writer::set_deflator_threads(0);
    clock::unpin_wall();
    return read_bytes(dir_.file(out));
  };
  ::setenv("SOURCE_DATE_EPOCH", "1234567890", 1);
  Bytes a = build(1000000000, 1, 022, "a.bin");
  Bytes b = build(1700000000, 8, 077, "b.bin");
  ::unsetenv("SOURCE_DATE_EPOCH");
  // Two builds that both failed would give equal empty vectors. The variable is already unset
  // here, so leaving the test at this point does not pass it on to later ones.
  ASSERT_FALSE(a.empty());
  EXPECT_TRUE(a == b);
  const std::size_t sq = 0x130000;  // SQ4 start
  // The creation time is at byte 8 of the SquashFS superblock. It must be the variable's value and
  // neither of the two pinned days.
  EXPECT_EQ(load_le32(a.data() + sq + 8), 1234567890u);  // mkfs_time
  // Without it the clock shows: the same two builds differ.
  Bytes c1 = build(1000000000, 1, 022, "c.bin");
  Bytes c2 = build(1700000000, 8, 077, "d.bin");
  // The counterpart to the equality above: it shows that the differing conditions do reach the
  // image when the variable is not set.
  EXPECT_FALSE(c1 == c2);
  EXPECT_EQ(load_le32(c2.data() + sq + 8), 1700000000u);
  // A value that is not a count of seconds is ignored with a warning.
  ::setenv("SOURCE_DATE_EPOCH", "12x", 1);
  // The pinned 42 is the fallback to look for: now() returns it whenever the variable's value is
  // not accepted.
  clock::pin_wall(42);
  EXPECT_EQ(clock::now(), 42);
  ::setenv("SOURCE_DATE_EPOCH", "4294967296", 1);
  // 4294967296 is 2^32, one more than an unsigned 32-bit time can hold, so it is turned down like
  // the malformed text.
  EXPECT_EQ(clock::now(), 42);
  ::setenv("SOURCE_DATE_EPOCH", "0", 1);
  // Zero is a valid time and must not be mistaken for a variable that is not set.
  EXPECT_EQ(clock::now(), 0);
  ::unsetenv("SOURCE_DATE_EPOCH");
  clock::unpin_wall();
}

}  // namespace
}  // namespace romsmith::test
