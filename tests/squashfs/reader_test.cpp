// Loading SquashFS 3 and 4 images: every fixture to its manifest's tree, refusals with
// their messages, and damaged copies that must fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "common/bytes.h"
#include "common/process.h"
#include "common/codec.h"
#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

using test::CapturedConsole;
using test::InScratchDir;

struct Loaded {
  Status status;
  std::unique_ptr<squashfs_data> data;
};

Loaded load(const std::vector<std::uint8_t>& bytes) {
  auto r = squashfs_load_memory(ByteView(bytes));
  if (!r) return {r.status(), nullptr};
  return {Status::ok(), r.take()};
}

const std::vector<std::string>& kAccepted = test::kAcceptedSquashfs;

TEST(SquashfsReader, EveryFixtureLoadsToItsManifestTree) {
  InScratchDir here;
  for (const std::string& name : kAccepted) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture(std::string(name) + ".sqsh"));
    CapturedConsole console;
    Loaded l = load(bytes);
    ASSERT_TRUE(l.status.is_ok()) << console.err();
    EXPECT_EQ(console.err(), "");
    squashfs_data& d = *l.data;
    EXPECT_EQ(d.version, name[8] == '4' ? 4 : 3);
    std::vector<std::string> want = test::read_lines(test::fixture(std::string(name) + ".tree"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(test::tree_lines(d.root_entry), want);
    // New nodes take numbers above every number in the image.
    std::int32_t highest = 0;
    for (const std::string& line : want) {
      std::string path = line.substr(0, line.find('\t'));
      const squashfs_entry* e = squashfs_find(d.root_entry, path == "." ? "/" : ("/" + path).c_str());
      ASSERT_NE(e, nullptr) << path;
      highest = std::max(highest, e->cur_inode.inode_number);
    }
    EXPECT_EQ(d.last_node, highest + 1);
    // The temporary image file is gone.
    EXPECT_FALSE(test::run_command("ls tmp_* >/dev/null 2>&1", nullptr) == 0);
  }
}

TEST(SquashfsReader, KeepsSuperblockOptionsAndTablesForTheBuilder) {
  InScratchDir here;
  CapturedConsole console;
  Loaded bcj = load(test::read_bytes(test::fixture("squashfs4/v4_bcj_x86.sqsh")));
  ASSERT_TRUE(bcj.status.is_ok());
  const squashfs_data& d = *bcj.data;
  EXPECT_EQ(d.super4.s_magic, 0x73717368u);
  EXPECT_EQ(d.super4.block_size, 131072u);
  EXPECT_EQ(d.super4.compression, 4);
  EXPECT_TRUE(d.super4.flags & 0x400);
  ASSERT_EQ(d.buffer_length, 8u);
  EXPECT_EQ(load_le32(d.buffer.data()), 131072u);  // dictionary size
  EXPECT_EQ(load_le32(d.buffer.data() + 4), 1u);    // x86 filter
  EXPECT_FALSE(d.inode_table.empty());
  EXPECT_FALSE(d.directory_table.empty());

  Loaded plain = load(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh")));
  ASSERT_TRUE(plain.status.is_ok());
  EXPECT_EQ(plain.data->buffer_length, 0u);

  Loaded v3 = load(test::read_bytes(test::fixture("squashfs3/v3_checkdata.sqsh")));
  ASSERT_TRUE(v3.status.is_ok());
  EXPECT_EQ(v3.data->super3.s_magic, 0x71736873u);
  EXPECT_EQ(v3.data->super3.s_major, 3);
  EXPECT_EQ(v3.data->super3.flags & 0x04, 0x04);
}

TEST(SquashfsReader, PrintsOtherTypesWithTheirScanNames) {
  InScratchDir here;
  CapturedConsole console;
  Loaded l = load(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh")));
  ASSERT_TRUE(l.status.is_ok());
  std::string out = console.out();
  EXPECT_NE(out.find("[squashfs_dir_scan_4 783] //dev/null has other type 5]\n"), std::string::npos);
  EXPECT_NE(out.find("[squashfs_dir_scan_4 783] //dev/sda1 has other type 4]\n"), std::string::npos);
  EXPECT_NE(out.find("[squashfs_dir_scan_4 783] //dev/fifo has other type 6]\n"), std::string::npos);

  CapturedConsole console3;
  Loaded l3 = load(test::read_bytes(test::fixture("squashfs3/v3_zlib.sqsh")));
  ASSERT_TRUE(l3.status.is_ok());
  EXPECT_NE(console3.out().find("[squashfs_dir_scan_3 717] //dev/null has other type 5]\n"),
            std::string::npos);
}

TEST(SquashfsReader, RefusesWithTheListedMessages) {
  InScratchDir here;
  std::vector<std::uint8_t> v3std = test::read_bytes(test::fixture("squashfs3/v3_stdmagic.sqsh"));
  std::vector<std::uint8_t> v4 = test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"));
  std::vector<std::uint8_t> lz4 = test::read_bytes(test::fixture("squashfs4/v4_comp_lz4.sqsh"));
  std::vector<std::uint8_t> gzip = test::read_bytes(test::fixture("squashfs4/v4_comp_gzip.sqsh"));
  auto patched = [](std::vector<std::uint8_t> b, std::size_t at, std::vector<std::uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* err;
  };
  const std::string k363 = "squashfs error: [squashfs_load 363]\n";
  std::vector<Case> cases = {
      {"compressor id 0", patched(v4, 20, {0, 0}),
       "squashfs error: unknown compressor id 0\nsquashfs error: [squashfs_init_memory_4 843]\n"
       "squashfs error: [squashfs_load 363]\n"},
      {"compressor id 7", patched(v4, 20, {7, 0}),
       "squashfs error: unknown compressor id 7\nsquashfs error: [squashfs_init_memory_4 843]\n"
       "squashfs error: [squashfs_load 363]\n"},
      {"lz4 options of another version", patched(lz4, 98, {2}),
       "squashfs error: the lz4 options block is not one mksquashfs writes\n"
       "squashfs error: [squashfs_init_memory_4 861]\nsquashfs error: [squashfs_load 363]\n"},
      {"gzip level 10", patched(gzip, 98, {10}),
       "squashfs error: the gzip options block is not one mksquashfs writes\n"
       "squashfs error: [squashfs_init_memory_4 861]\nsquashfs error: [squashfs_load 363]\n"},
      {"standard magic version 3", v3std, k363.c_str()},
      {"version 4.1", patched(v4, 30, {1, 0}), k363.c_str()},
      {"version 3 magic on a version 4 image", patched(v4, 0, {'s', 'h', 's', 'q'}), k363.c_str()},
      {"byte-swapped magic", patched(v3std, 0, {'q', 's', 'h', 's'}), k363.c_str()},
      {"empty", {}, k363.c_str()},
      {"short", std::vector<std::uint8_t>(v4.begin(), v4.begin() + 95), k363.c_str()},
      {"not squashfs", std::vector<std::uint8_t>(4096, 0x55), k363.c_str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedConsole console;
    Loaded l = load(c.bytes);
    EXPECT_TRUE(l.status.is_failed());
    EXPECT_EQ(console.err(), c.err);
  }
}

TEST(SquashfsReader, StandardMagicImageLoadsWithTheLzmaMagic) {
  InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("squashfs3/v3_stdmagic.sqsh"));
  bytes[0] = 's'; bytes[1] = 'h'; bytes[2] = 's'; bytes[3] = 'q';
  CapturedConsole console;
  Loaded l = load(bytes);
  ASSERT_TRUE(l.status.is_ok()) << console.err();
  EXPECT_NE(squashfs_find(l.data->root_entry, "/README.txt"), nullptr);
}

// A copy damaged in any way must load, be refused, or end through the fatal path: never
// crash or read outside the image (the sanitizer build checks the latter).
TEST(SquashfsReader, DamagedCopiesOfEveryFixtureFailCleanly) {
  InScratchDir here;
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (const std::string& name : kAccepted) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> good = test::read_bytes(test::fixture(std::string(name) + ".sqsh"));
    std::size_t used = good.size();
    while (used > 0 && good[used - 1] == 0) --used;
    std::vector<std::vector<std::uint8_t>> copies;
    // Small images are cut at (nearly) every length, larger ones at 24 points.
    std::size_t step = used <= 8192 ? 13 : used / 25;
    for (std::size_t at = 0; at < used; at += step)
      copies.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(at));
    for (int i = 0; i < 60; ++i) {
      std::vector<std::uint8_t> b = good;
      std::size_t at = i < 20 ? next() % 128 : next() % used;  // the superblock more often
      b[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      copies.push_back(std::move(b));
    }
    for (const auto& copy : copies) {
      CapturedConsole console;
      Loaded l = load(copy);
      if (l.status.is_fatal()) {
        EXPECT_EQ(l.status.exit_status(), 1);
        EXPECT_NE(console.err().find("squashfs error aborting: "), std::string::npos);
      } else if (l.status.is_failed()) {
        EXPECT_NE(console.err().find("squashfs error: [squashfs_load 363]\n"), std::string::npos);
      }
    }
  }
}

}  // namespace
}  // namespace romsmith::squashfs

namespace romsmith::squashfs {
namespace {

std::size_t find_bytes(const std::vector<std::uint8_t>& hay, const std::vector<std::uint8_t>& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? std::string::npos : static_cast<std::size_t>(it - hay.begin());
}

TEST(SquashfsReader, DamagedDataBlockEndsTheLoadWithTheScanMessage) {
  InScratchDir here;
  struct Case {
    const char* image;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"squashfs4/v4_default.sqsh", "/one_block.bin", "squashfs error aborting: [squashfs_dir_scan_4 763]\n"},
      {"squashfs3/v3_zlib.sqsh", "/one_block.bin", "squashfs error aborting: [squashfs_dir_scan_3 701]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture(c.image));
    std::int64_t start;
    {
      CapturedConsole quiet;
      Loaded good = load(bytes);
      ASSERT_TRUE(good.status.is_ok());
      start = squashfs_find(good.data->root_entry, c.path)->cur_inode.start;
    }
    bytes[static_cast<std::size_t>(start)] ^= 0xFF;
    CapturedConsole console;
    Loaded bad = load(bytes);
    ASSERT_TRUE(bad.status.is_fatal());
    EXPECT_EQ(bad.status.exit_status(), 1);
    std::string err = console.err();
    EXPECT_NE(err.find("read_data_block: failed to read block @0x"), std::string::npos) << err;
    EXPECT_EQ(err.substr(err.size() - std::strlen(c.message)), c.message);
  }
}

// A damaged fragment block shared by several files: whichever threads meet it, the
// load reports the first of them in scan order, once, the same way every time.
TEST(SquashfsReader, DamagedFragmentBlockIsReportedOnceForTheFirstFile) {
  InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("squashfs4/v4_b4096.sqsh"));
  // The first fragment entry: the table's first metadata block, stored or XZ.
  std::uint64_t index = load_le64(bytes.data() + 80);
  std::uint64_t meta = load_le64(bytes.data() + index);
  std::uint16_t head = load_le16(bytes.data() + meta);
  std::vector<std::uint8_t> entries(8192);
  ByteView body(bytes.data() + meta + 2, head & 0x7FFF);
  if (head & 0x8000) {
    entries.assign(body.data, body.data + body.size);
  } else {
    ASSERT_TRUE(codec::xz_decode(body, entries.data(), entries.size()).ok);
  }
  bytes[static_cast<std::size_t>(load_le64(entries.data()) + 40)] ^= 0x55;
  std::string first;
  for (int run = 0; run < 4; ++run) {
    CapturedConsole console;
    Loaded bad = load(bytes);
    ASSERT_TRUE(bad.status.is_fatal());
    std::string err = console.err();
    const std::string tail = "squashfs error aborting: [squashfs_dir_scan_4 739]\n";
    ASSERT_GE(err.size(), tail.size()) << err;
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
    std::size_t n = 0;
    for (std::size_t at = err.find("read_fragment"); at != std::string::npos;
         at = err.find("read_fragment", at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << err;
    if (run == 0) first = err;
    EXPECT_EQ(err, first);
  }
}

// Files of many blocks are decoded in ranges on several threads: the content is whole,
// and a damaged block is reported as a load in scan order meets it first — the earliest
// damaged block of the earliest damaged file, whichever range a thread reached first.
TEST(SquashfsReader, LargeFilesDecodedInRangesReportTheFirstDamagedBlock) {
  InScratchDir here;
  // Two files of 3 MiB in 4096-byte blocks: three ranges each. Varied bytes, so blocks
  // compress to different sizes and a wrong block position shows.
  std::vector<std::uint8_t> image;
  std::vector<std::uint8_t> big(3u << 20);
  for (std::size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<std::uint8_t>((i * 2654435761u) >> ((i / 4096) % 24));
  {
    CapturedConsole quiet;
    Loaded base = load(test::read_bytes(test::fixture("squashfs4/v4_b4096.sqsh")));
    ASSERT_TRUE(base.status.is_ok());
    ASSERT_NE(squashfs_add_buffer(base.data->root_entry, "/big1", big.data(), big.size()), nullptr);
    ASSERT_NE(squashfs_add_buffer(base.data->root_entry, "/big2", big.data(), big.size() - 5),
              nullptr);
    // Before both in list order, and shorter: decoded after them.
    ASSERT_NE(squashfs_add_buffer(base.data->root_entry, "/a_small", big.data() + 99, 5000), nullptr);
    auto built = squashfs_mmap(base.data->root_entry);
    ASSERT_TRUE(built.ok() && built->has_value());
    image = std::move(**built);
  }
  struct Block {
    std::uint64_t at;
    std::uint32_t size;
  };
  std::vector<Block> blocks[3];
  {
    CapturedConsole quiet;
    Loaded good = load(image);
    ASSERT_TRUE(good.status.is_ok()) << quiet.err();
    for (int f = 0; f < 3; ++f) {
      const char* names[] = {"/big1", "/big2", "/a_small"};
      const squashfs_entry* e = squashfs_find(good.data->root_entry, names[f]);
      ASSERT_NE(e, nullptr);
      ASSERT_EQ(e->buf.size(), f == 2 ? 5000u : big.size() - (f == 0 ? 0 : 5));
      EXPECT_TRUE(std::equal(e->buf.begin(), e->buf.end(), big.begin() + (f == 2 ? 99 : 0)));
      std::uint64_t at = static_cast<std::uint64_t>(e->cur_inode.start);
      for (std::int32_t b = 0; b < e->cur_inode.blocks; ++b) {
        std::uint32_t word = load_le32(e->cur_inode.block_ptr + 4 * static_cast<std::size_t>(b));
        blocks[f].push_back({at, word & 0xFFFFFF});
        at += word & 0xFFFFFF;
      }
    }
  }
  // The first file is decoded before the second: files differ, so no duplicate.
  ASSERT_EQ(blocks[0].size(), 768u);
  ASSERT_LT(blocks[0].back().at, blocks[1].front().at);
  ASSERT_EQ(blocks[2].size(), 2u);  // the tail of a file of a block or more is a block too
  ASSERT_LT(blocks[2].front().at, blocks[0].front().at);
  struct Case {
    std::vector<std::pair<int, int>> damaged;  // (file, block)
    std::pair<int, int> reported;
  };
  const Case cases[] = {
      {{{0, 700}}, {0, 700}},                      // the last range
      {{{0, 300}, {0, 700}}, {0, 300}},            // the earlier of two ranges
      {{{1, 10}, {0, 600}}, {0, 600}},             // the earlier file, a later range
      {{{1, 0}, {1, 767}}, {1, 0}},                // the first block of a range
      {{{1, 500}, {2, 0}}, {2, 0}},                // an earlier file decoded later
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bad = image;
    for (auto [f, b] : c.damaged) bad[static_cast<std::size_t>(blocks[f][b].at + 7)] ^= 0xA5;
    const Block& want = blocks[c.reported.first][c.reported.second];
    char line[160];
    std::snprintf(line, sizeof line,
                  "read_data_block: failed to read block @0x%llx, size %u\n",
                  static_cast<unsigned long long>(want.at), want.size);
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(testing::Message() << "file " << c.reported.first << " block "
                                      << c.reported.second << " run " << run);
      CapturedConsole console;
      Loaded l = load(bad);
      ASSERT_TRUE(l.status.is_fatal());
      std::string err = console.err();
      EXPECT_NE(err.find(line), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '@'), 1) << err;
      const std::string tail = "squashfs error aborting: [squashfs_dir_scan_4 763]\n";
      EXPECT_EQ(err.substr(err.size() - std::min(err.size(), tail.size())), tail) << err;
    }
  }
}

// /deep/a's inode is pointed back at the root's listing: the scan would never end.
bool names_usable(const squashfs_entry* dir) {
  for (const squashfs_entry* c = dir->child; c; c = c->next)
    if (c->name.find('\0') != std::string::npos || c->name.find('/') != std::string::npos ||
        !names_usable(c))
      return false;
  return true;
}

TEST(SquashfsReader, SkipsNamesThatCannotBeLookedUp) {
  // Directory names in the uncompressed image's listing, changed in place: one holding a
  // zero byte, one a '/'; either would share its path key with another node.
  std::vector<std::uint8_t> img = test::read_bytes(test::fixture("squashfs4/v4_uncompressed.sqsh"));
  for (auto [from, to] : {std::pair{"dup_a", "du\0_a"}, std::pair{"dup_b", "du/_b"}}) {
    auto at = std::search(img.begin(), img.end(), from, from + 5);
    ASSERT_NE(at, img.end());
    std::copy(to, to + 5, at);
  }
  InScratchDir scratch;
  CapturedConsole con;
  Loaded l = load(img);
  ASSERT_TRUE(l.status.is_ok());
  const squashfs_entry* root = l.data->root_entry;
  EXPECT_TRUE(names_usable(root));
  EXPECT_NE(squashfs_find(root, "/etc/config.txt"), nullptr);
  EXPECT_EQ(squashfs_find(root, "/etc/du"), nullptr);
  EXPECT_NE(con.err().find("skipping unusable name"), std::string::npos);
}

TEST(SquashfsReader, RefusesADirectoryThatLoopsBackToAnAncestor) {
  InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("squashfs4/v4_uncompressed.sqsh"));
  inode root, sub;
  {
    CapturedConsole quiet;
    Loaded good = load(bytes);
    ASSERT_TRUE(good.status.is_ok());
    root = good.data->root_entry->cur_inode;
    sub = squashfs_find(good.data->root_entry, "/deep/a")->cur_inode;
  }
  std::vector<std::uint8_t> key(8);
  store_le32(key.data(), static_cast<std::uint32_t>(sub.time));
  store_le32(key.data() + 4, static_cast<std::uint32_t>(sub.inode_number));
  std::size_t at = find_bytes(bytes, key);
  ASSERT_NE(at, std::string::npos);
  at -= 8;  // start of the basic directory inode
  ASSERT_EQ(load_le16(bytes.data() + at), 1);
  store_le32(bytes.data() + at + 16, static_cast<std::uint32_t>(root.start));
  store_le16(bytes.data() + at + 24, static_cast<std::uint16_t>(root.data));
  store_le16(bytes.data() + at + 26, static_cast<std::uint16_t>(root.offset));
  CapturedConsole console;
  Loaded bad = load(bytes);
  ASSERT_TRUE(bad.status.is_fatal());
  EXPECT_EQ(console.err(), "squashfs error aborting: [squashfs_dir_scan_4 706]\n");
}

}  // namespace
}  // namespace romsmith::squashfs

namespace romsmith::squashfs {
namespace {

// The pieces of a version 3 image laid out as the reference writer does: superblock and
// data, inode table, directory table, fragment blocks, fragment block list, uid and gid
// tables. Metadata references are relative to their table's start, so the tables can be
// moved as whole pieces.
struct V3Pieces {
  std::vector<std::uint8_t> head;  // superblock and data blocks
  std::vector<std::uint8_t> inodes, dirs, frag_blocks, uids, gids;
  std::vector<std::uint64_t> frag_list;  // block positions relative to frag_blocks
};

V3Pieces split_v3(const std::vector<std::uint8_t>& b) {
  auto at = [&](std::size_t off) { return static_cast<std::size_t>(load_le64(b.data() + off)); };
  std::size_t uid = at(71), gid = at(79), ino = at(87), dir = at(95), frag = at(103);
  std::uint32_t fragments = load_le32(b.data() + 55);
  std::size_t nblocks = (fragments * 16 + 8191) / 8192;
  std::size_t first_frag = nblocks ? at(frag) : frag;
  auto cut = [&](std::size_t from, std::size_t to) {
    return std::vector<std::uint8_t>(b.begin() + static_cast<std::ptrdiff_t>(from),
                                     b.begin() + static_cast<std::ptrdiff_t>(to));
  };
  V3Pieces p;
  p.head = cut(0, ino);
  p.inodes = cut(ino, dir);
  p.dirs = cut(dir, first_frag);
  p.frag_blocks = cut(first_frag, frag);
  for (std::size_t i = 0; i < nblocks; ++i) p.frag_list.push_back(at(frag + 8 * i) - first_frag);
  p.uids = cut(uid, uid + 4u * b[37]);
  p.gids = cut(gid, gid + 4u * b[38]);
  return p;
}

// Lays the pieces out in `order` ("i" inodes, "d" directories, "f" fragment blocks,
// "l" fragment list, "u" uids, "g" gids) after the data and fixes the superblock.
std::vector<std::uint8_t> join_v3(const V3Pieces& p, const std::string& order) {
  std::vector<std::uint8_t> b = p.head;
  std::uint64_t frag_blocks_at = 0, frag_list_at = 0;
  std::vector<std::pair<std::size_t, std::size_t>> list_fixups;
  for (char c : order) {
    std::uint64_t pos = b.size();
    switch (c) {
      case 'i': store_le64(b.data() + 87, pos); b.insert(b.end(), p.inodes.begin(), p.inodes.end()); break;
      case 'd': store_le64(b.data() + 95, pos); b.insert(b.end(), p.dirs.begin(), p.dirs.end()); break;
      case 'f': frag_blocks_at = pos; b.insert(b.end(), p.frag_blocks.begin(), p.frag_blocks.end()); break;
      case 'l':
        frag_list_at = pos;
        store_le64(b.data() + 103, pos);
        b.resize(b.size() + 8 * p.frag_list.size());
        break;
      case 'u': store_le64(b.data() + 71, pos); b.insert(b.end(), p.uids.begin(), p.uids.end()); break;
      case 'g': store_le64(b.data() + 79, pos); b.insert(b.end(), p.gids.begin(), p.gids.end()); break;
    }
  }
  for (std::size_t i = 0; i < p.frag_list.size(); ++i)
    store_le64(b.data() + frag_list_at + 8 * i, frag_blocks_at + p.frag_list[i]);
  store_le64(b.data() + 63, b.size());  // bytes_used
  b.resize((b.size() + 4095) / 4096 * 4096, 0);
  return b;
}

// Version 3 images laid out otherwise than the reference writer does, as one made by hand
// from the format may be: every table where its superblock field says.
TEST(SquashfsReader, Version3TablesInAnyOrderAfterTheData) {
  InScratchDir here;
  struct Case {
    const char* image;
    const char* order;
  };
  const Case cases[] = {
      {"v3_zlib", "idflug"},        // the reference layout, rebuilt
      {"v3_zlib", "idugfl"},        // owner tables before the fragment table
      {"v3_zlib", "fidlug"},        // fragment blocks before the inode table
      {"v3_zlib", "uigdlf"},        // fragment list before its blocks, owners first
      {"v3_checkdata", "idguf" "l"},
      {"v3_checkdata", "fugidl"},
      {"v3_zlib", "dilfug"},        // directories before inodes
      {"v3_nofrag", "idgu"},
      {"v3_nofrag", "gduil"},
      {"v3_bigdir", "idugfl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.order);
    std::string name = std::string("squashfs3/") + c.image;
    std::vector<std::uint8_t> bytes =
        join_v3(split_v3(test::read_bytes(test::fixture(name + ".sqsh"))), c.order);
    CapturedConsole console;
    Loaded l = load(bytes);
    ASSERT_TRUE(l.status.is_ok()) << console.err();
    EXPECT_EQ(console.err(), "");
    std::vector<std::string> want = test::read_lines(test::fixture(name + ".tree"));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(test::tree_lines(l.data->root_entry), want);
  }
}

}  // namespace
}  // namespace romsmith::squashfs
