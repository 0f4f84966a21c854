// Rebuilding SquashFS images from trees: fixtures back to the same tree, the block
// and fragment rules, duplicates, options, determinism and the temporary file.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <map>
#include <set>
#include <random>

#include "common/clock.h"
#include "common/codec.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/writer.h"
#include "squashfs/tree.h"
#include "support/test_support.h"
#include "images.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

using writer::SourceNode;
using test::CapturedConsole;
using test::InScratchDir;

// Serves as the creation time of rebuilt images, as the base of the file times in TreeMaker and as
// part of the temporary file's name.
constexpr std::int64_t kPinned = 1262304000;

// Releases the clock in the destructor, so it is also unpinned when an ASSERT leaves the test
// early.
struct PinnedClock {
  PinnedClock() { clock::pin(kPinned); }
  ~PinnedClock() { clock::unpin(); }
};

// Returns the names in a directory without "." and "..". They are sorted because readdir promises
// no order. A directory that cannot be opened gives an empty list, the same as an empty one.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<std::string>& kFixtures = test::kAcceptedSquashfs;

// Loads a fixture, rebuilds it from its tree and loads the result again. The trees are compared as
// text lines and the superblocks field by field, since compressed bytes and table positions may
// differ between the two images.
TEST(SquashfsBuild, EveryFixtureRebuildsToTheSameTree) {
  InScratchDir here;
  PinnedClock pinned;
  for (const std::string& name : kFixtures) {
    SCOPED_TRACE(name);
    auto original = load(test::read_bytes(test::fixture(std::string(name) + ".sqsh")));
    ASSERT_TRUE(original);
    CapturedConsole console;
    std::vector<std::uint8_t> image = rebuild(original->root_entry);
    // An empty vector is how a failed rebuild shows itself; the captured error text is printed
    // with the failure.
    ASSERT_FALSE(image.empty()) << console.err();
    EXPECT_EQ(console.err(), "");
    EXPECT_EQ(image.size() % 4096, 0u);
    // The scratch directory must be empty again, so the build has removed its temporary file.
    EXPECT_EQ(files_in(here.path()), std::vector<std::string>{});

    auto again = load(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(test::tree_lines(again->root_entry), test::tree_lines(original->root_entry));
    std::uint64_t used;
    if (original->version == 4) {
      const auto& a = original->super4;
      const auto& b = again->super4;
      used = b.bytes_used;
      EXPECT_EQ(b.block_size, a.block_size);
      EXPECT_EQ(b.block_log, a.block_log);
      EXPECT_EQ(b.compression, a.compression);
      EXPECT_EQ(b.flags, a.flags);  // options kept exactly where they were present
      EXPECT_EQ(again->comp_options, original->comp_options);
      // The form of std::equal with both end iterators also compares the lengths, so a longer or
      // shorter buffer fails without reading past either end.
      EXPECT_TRUE(std::equal(again->buffer.begin(), again->buffer.begin() + again->buffer_length,
                             original->buffer.begin(), original->buffer.begin() + original->buffer_length));
      EXPECT_EQ(b.mkfs_time, static_cast<std::uint32_t>(kPinned));
      // An xattr table where the original had one: it ends the image.
      EXPECT_EQ(b.xattr_id_table_start == ~std::uint64_t{0}, a.xattr_id_table_start == ~std::uint64_t{0});
      EXPECT_EQ(b.inodes, a.inodes);
    } else {
      const auto& a = original->super3;
      const auto& b = again->super3;
      used = b.bytes_used;
      // Checked against a fixed value and not the original's, so the rebuilt magic is the same for
      // version 3 fixtures whatever their own was.
      EXPECT_EQ(b.s_magic, 0x71736873u);
      EXPECT_EQ(b.s_minor, a.s_minor);
      EXPECT_EQ(b.block_size, a.block_size);
      // Bit 7 is not carried into the rebuilt image while the lower seven bits are: 0xC0 in the
      // original gives 0x40 here.
      EXPECT_EQ(b.flags, a.flags & 0x7F);
      EXPECT_EQ(b.inodes, a.inodes);
    }
    ASSERT_LE(used, image.size());
    // Together with the check above, this bounds the padding to less than 4096 bytes. With 5000
    // bytes used the image has 8192, and 5000 + 4096 = 9096 is still larger.
    EXPECT_GT(used + 4096, image.size());
    EXPECT_TRUE(std::all_of(image.begin() + static_cast<std::ptrdiff_t>(used), image.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(SquashfsBuild, HardLinksStayOneInodeAndDevicesKeepTheirNumbers) {
  InScratchDir here;
  for (const char* name : {"squashfs4/v4_default", "squashfs3/v3_zlib"}) {
    SCOPED_TRACE(name);
    auto original = load(test::read_bytes(test::fixture(std::string(name) + ".sqsh")));
    ASSERT_TRUE(original);
    auto again = load(rebuild(original->root_entry));
    ASSERT_TRUE(again);
    const squashfs_entry* a = squashfs_find(again->root_entry, "/links/hard_a");
    const squashfs_entry* b = squashfs_find(again->root_entry, "/links/hard_b");
    ASSERT_TRUE(a && b);
    // Equal inode numbers show one shared inode; two separate files with equal content would
    // differ here.
    EXPECT_EQ(a->stbuf.st_ino, b->stbuf.st_ino);
    const squashfs_entry* sda = squashfs_find(again->root_entry, "/dev/sda1");
    ASSERT_TRUE(sda);
    EXPECT_EQ(sda->cur_inode.type, kTypeBlkdev);
    // 0x801 is major 8, minor 1, in the encoding with the major number in the second byte.
    EXPECT_EQ(sda->stbuf.st_rdev, 0x801u);
  }
  // 259:300 needs the 32-bit encoding's high minor bits.
  auto v4 = load(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh")));
  auto again = load(rebuild(v4->root_entry));
  ASSERT_TRUE(again);
  // 259 is 0x103 and 300 is 0x12C. The minor's low byte 0x2C stays at the bottom, the major goes
  // to 0x10300, and the minor's high part 0x100 moves up 12 bits to 0x100000. The sum is 0x11032C.
  EXPECT_EQ(squashfs_find(again->root_entry, "/dev/wide")->stbuf.st_rdev, 0x11032Cu);
}

TEST(SquashfsBuild, KeepsTheOptionsBlockOnlyWhenTheOptionsDiffer) {
  InScratchDir here;
  struct Case {
    const char* name;
    bool options;
    std::uint32_t dict, mask;
  };
  // dict and mask are read only when options is true, so the zeros of the first row are not
  // compared.
  const Case cases[] = {{"squashfs4/v4_default", false, 0, 0},
                        {"squashfs4/v4_bcj_x86", true, 131072, 1},
                        {"squashfs4/v4_dict50", true, 65536, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto original = load(test::read_bytes(test::fixture(std::string(c.name) + ".sqsh")));
    ASSERT_TRUE(original);
    std::vector<std::uint8_t> image = rebuild(original->root_entry);
    // Makes sure the fixed offsets read below, up to byte 111, lie inside the image.
    ASSERT_GT(image.size(), 200u);
    // Offsets 24 and 12 are the flags and block size fields of the version 4 superblock, which is
    // 96 bytes long.
    std::uint16_t flags = load_le16(image.data() + 24);
    EXPECT_EQ(load_le32(image.data() + 12), 131072u);
    // 0x400 is the flag announcing a compressor options block right after the superblock.
    EXPECT_EQ((flags & 0x400) != 0, c.options);
    if (c.options) {
      // The header 0x8008 means stored uncompressed, 8 bytes long. The dictionary size and filter
      // mask follow as two 32-bit values at 98 and 102, so the data starts at 106.
      EXPECT_EQ(load_le16(image.data() + 96), 0x8008);
      EXPECT_EQ(load_le32(image.data() + 98), c.dict);
      EXPECT_EQ(load_le32(image.data() + 102), c.mask);
    }
    // The first data block follows at once: a complete XZ stream.
    std::size_t data = c.options ? 106 : 96;
    // The literal is split because "\xFD7" would be read as one longer hex escape. Comparing 6
    // bytes includes the literal's closing zero, which is the last byte of the XZ magic.
    EXPECT_EQ(std::memcmp(image.data() + data, "\xFD" "7zXZ", 6), 0);
  }
}

// --- Trees made in the test --------------------------------------------------

struct TreeMaker {
  // Each vector is allocated separately, so its address stays the same when this list grows and
  // the views handed out earlier remain valid.
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> contents;
  // Every node gets its own number, so files with equal bytes are not taken for hard links.
  std::uint64_t next_ino = 1;

  SourceNode dir(const std::string& path, std::vector<SourceNode> children = {}) {
    SourceNode n = node(path, 040755);
    n.children = std::move(children);
    return n;
  }
  SourceNode file(const std::string& path, std::vector<std::uint8_t> bytes,
                  std::uint32_t mode = 0100644) {
    contents.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(bytes)));
    SourceNode n = node(path, mode);
    // The view must come from the stored vector: the parameter was moved from on its way into
    // contents.
    n.content = ByteView(*contents.back());
    n.st.size = contents.back()->size();
    return n;
  }
  SourceNode node(const std::string& path, std::uint32_t mode) {
    SourceNode n;
    n.path = path;
    // The name is whatever follows the last slash, so "/d/g11" gives "g11". The root is handled
    // separately because the same cut would leave an empty name.
    n.name = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
    n.st.ino = next_ino++;
    n.st.mode = mode;
    n.st.mtime = kPinned + 5;
    return n;
  }
};

// The mt19937 sequence is fixed by the C++ standard, so equal size and seed give equal bytes. The
// tests use this to make duplicates on purpose and different files by changing the seed.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng() % 7);  // compressible, not trivial
  return v;
}

// A failed build becomes an empty vector, so callers have to check for it or load the result
// before comparing images; two failures would compare equal.
std::vector<std::uint8_t> build4(std::uint16_t flags, const SourceNode& root,
                                 std::uint32_t block = 4096, int compression = v4::kXzCompression) {
  writer::V4Params p;
  p.block_size = block;
  p.flags = flags;
  p.compression = compression;
  auto r = writer::build_v4(p, root);
  return r.ok() ? r.take() : std::vector<std::uint8_t>{};
}

// Version 3 has an 8-bit flags field and takes no compressor here, unlike build4.
std::vector<std::uint8_t> build3(std::uint8_t flags, const SourceNode& root,
                                 std::uint32_t block = 4096) {
  writer::V3Params p;
  p.block_size = block;
  p.flags = flags;
  auto r = writer::build_v3(p, root);
  return r.ok() ? r.take() : std::vector<std::uint8_t>{};
}

TEST(SquashfsBuild, CutsBlocksAndFragmentsByTheFragmentRules) {
  InScratchDir here;
  TreeMaker t;
  // The sizes sit on the edges of the 4096-byte block: exactly one block, one byte over, and far
  // less than one.
  SourceNode root = t.dir("/", {t.file("/exact", random_bytes(4096, 1)),
                                t.file("/plus1", random_bytes(4097, 2)),
                                t.file("/small", random_bytes(100, 3))});
  struct Expect {
    const char* path;
    int blocks;
    bool fragment;
    int frag_bytes;
  };
  struct Case {
    const char* name;
    std::uint16_t flags;
    Expect files[3];
  };
  // 0x40 turns on duplicate checking, 0x20 asks for fragments always and 0x10 for none. The
  // 4097-byte file shows the difference: its last byte becomes a second block by default, a 1-byte
  // fragment with 0x60 and a second block again with 0x50. The 100-byte file is a fragment except
  // with 0x50, where it fills a short block.
  const Case cases[] = {
      {"default", 0x40, {{"/exact", 1, false, 0}, {"/plus1", 2, false, 0}, {"/small", 0, true, 100}}},
      {"always", 0x60, {{"/exact", 1, false, 0}, {"/plus1", 1, true, 1}, {"/small", 0, true, 100}}},
      {"none", 0x50, {{"/exact", 1, false, 0}, {"/plus1", 2, false, 0}, {"/small", 1, false, 0}}},
  };
  // The three flag bits have the same positions in both versions, so one table of expectations
  // serves both.
  for (int version : {4, 3}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
      std::vector<std::uint8_t> image = version == 4
                                            ? build4(c.flags, root)
                                            : build3(static_cast<std::uint8_t>(c.flags), root);
      auto d = load(image);
      ASSERT_TRUE(d);
      for (const Expect& e : c.files) {
        SCOPED_TRACE(e.path);
        const squashfs_entry* n = squashfs_find(d->root_entry, e.path);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->cur_inode.blocks, e.blocks);
        // A file without a fragment has -1 here, so the sign alone answers the question.
        EXPECT_EQ(n->cur_inode.fragment >= 0, e.fragment);
        if (e.fragment) {
          EXPECT_EQ(n->cur_inode.frag_bytes, e.frag_bytes);
        }
      }
      // One line for the root and one for each of the three files.
      EXPECT_EQ(test::tree_lines(d->root_entry).size(), 4u);
      for (const SourceNode& s : root.children)
        EXPECT_EQ(squashfs_find(d->root_entry, s.path.c_str())->buf,
                  std::vector<std::uint8_t>(s.content.data, s.content.data + s.content.size));
    }
  }
}

TEST(SquashfsBuild, IdenticalFilesStoredOnceOnlyWithDuplicateChecking) {
  InScratchDir here;
  TreeMaker t;
  // Three full blocks and a 500-byte tail, so sharing is tested on a file that has several blocks
  // and a remainder.
  std::vector<std::uint8_t> same = random_bytes(3 * 4096 + 500, 9);
  SourceNode root = t.dir("/", {t.file("/a", same), t.file("/b", same),
                                t.file("/c", random_bytes(3 * 4096 + 500, 10))});
  for (int version : {4, 3}) {
    SCOPED_TRACE(version);
    std::vector<std::uint8_t> with = version == 4 ? build4(0x40, root) : build3(0x40, root);
    // Same tree with bit 0x40 cleared, so duplicate checking is the one difference between the two
    // images.
    std::vector<std::uint8_t> without = version == 4 ? build4(0x00, root) : build3(0x00, root);
    auto dw = load(with);
    auto dn = load(without);
    ASSERT_TRUE(dw && dn);
    const squashfs_entry* a = squashfs_find(dw->root_entry, "/a");
    const squashfs_entry* b = squashfs_find(dw->root_entry, "/b");
    // Equal start positions mean that both inodes point at one stored copy of the blocks.
    EXPECT_EQ(a->cur_inode.start, b->cur_inode.start);
    EXPECT_NE(a->stbuf.st_ino, b->stbuf.st_ino);  // not a hard link
    EXPECT_EQ(b->buf, same);
    EXPECT_NE(squashfs_find(dn->root_entry, "/a")->cur_inode.start,
              squashfs_find(dn->root_entry, "/b")->cur_inode.start);
    EXPECT_EQ(squashfs_find(dn->root_entry, "/b")->buf, same);
    // Sharing changes where the data lies but must not be visible in the loaded tree.
    EXPECT_EQ(test::tree_lines(dw->root_entry), test::tree_lines(dn->root_entry));
  }
}

TEST(SquashfsBuild, AllZeroBlocksAreSparse) {
  InScratchDir here;
  TreeMaker t;
  std::vector<std::uint8_t> content(3 * 4096, 0);
  // Byte 4103 is in the second block, so blocks 0 and 2 are zero throughout and block 1 is not.
  content[4096 + 7] = 1;
  SourceNode root = t.dir("/", {t.file("/holes", content)});
  std::vector<std::uint8_t> image = build4(0x40, root);
  auto d = load(image);
  ASSERT_TRUE(d);
  const squashfs_entry* n = squashfs_find(d->root_entry, "/holes");
  ASSERT_EQ(n->cur_inode.blocks, 3);
  // block_ptr holds one 32-bit size per block, and a size of 0 marks a block that is not stored
  // and reads back as zeros.
  EXPECT_EQ(load_le32(n->cur_inode.block_ptr), 0u);
  EXPECT_NE(load_le32(n->cur_inode.block_ptr + 4), 0u);
  EXPECT_EQ(load_le32(n->cur_inode.block_ptr + 8), 0u);
  EXPECT_EQ(n->buf, content);
}

TEST(SquashfsBuild, EmptiedRootGivesAnImageOfTheRootAlone) {
  InScratchDir here;
  for (const char* name : {"squashfs4/v4_default", "squashfs3/v3_lzma"}) {
    SCOPED_TRACE(name);
    auto original = load(test::read_bytes(test::fixture(std::string(name) + ".sqsh")));
    ASSERT_TRUE(original);
    // The paths are copied first because squashfs_rm changes the very list this loop walks.
    std::vector<std::string> top;
    for (const squashfs_entry* c = original->root_entry->child; c; c = c->next)
      top.push_back(c->path);
    for (const std::string& p : top) EXPECT_EQ(squashfs_rm(original->root_entry, p.c_str()), 0);
    std::vector<std::uint8_t> image = rebuild(original->root_entry);
    // Without any files the superblock and the small tables fit in one padding unit of 4096 bytes.
    ASSERT_EQ(image.size(), 4096u);
    // The directory table is empty: it starts where the next table does.
    if (original->version == 4)
      EXPECT_EQ(load_le64(image.data() + 72), load_le64(image.data() + 80));
    else
      EXPECT_EQ(load_le64(image.data() + 95), load_le64(image.data() + 71));  // uid table
    auto again = load(image);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->root_entry->child, nullptr);
    // The original tree was emptied above, so this compares the two roots and their attributes.
    EXPECT_EQ(test::tree_lines(again->root_entry), test::tree_lines(original->root_entry));
  }
}

TEST(SquashfsBuild, AddedFilesAndDirectoriesAppearInNameOrder) {
  InScratchDir here;
  auto d = load(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh")));
  ASSERT_TRUE(d);
  // With this fixture's block size of 131072, 300000 bytes make two full blocks and a remainder of
  // 37856 bytes.
  std::vector<std::uint8_t> big = random_bytes(300000, 4);
  ASSERT_TRUE(squashfs_mkdir(d->root_entry, "/new"));
  ASSERT_TRUE(squashfs_add_buffer(d->root_entry, "/new/big.bin", big.data(), big.size()));
  ASSERT_TRUE(squashfs_add_buffer(d->root_entry, "/AAA", big.data(), 10));
  ASSERT_EQ(squashfs_rm(d->root_entry, "/etc"), 0);
  auto again = load(rebuild(d->root_entry));
  ASSERT_TRUE(again);
  // The edited tree in memory is the reference, not the fixture it was loaded from.
  EXPECT_EQ(test::tree_lines(again->root_entry), test::tree_lines(d->root_entry));
  EXPECT_EQ(squashfs_find(again->root_entry, "/new/big.bin")->buf, big);
  // A capital A sorts before README.txt and the lower-case names, so the new file has to come
  // first.
  EXPECT_EQ(again->root_entry->child->name, "AAA");
}

TEST(SquashfsBuild, LargeDirectoriesGetIndexedListings) {
  InScratchDir here;
  TreeMaker t;
  std::vector<SourceNode> many;
  // The names have 49 bytes each, so 3000 of them take 147000 bytes before any entry headers. The
  // listing therefore spreads over many metadata blocks of 8192 bytes.
  for (int i = 0; i < 3000; ++i) {
    char name[80];
    // The zero-padded number makes the order of creation equal to name order, so the listing can
    // be checked by position below.
    std::snprintf(name, sizeof name, "/big/entry_%05d_with_a_rather_long_name_for_the_index", i);
    many.push_back(t.file(name, random_bytes(static_cast<std::size_t>(i % 50), static_cast<unsigned>(i))));
  }
  SourceNode root = t.dir("/", {t.dir("/big", std::move(many))});
  for (int version : {4, 3}) {
    SCOPED_TRACE(version);
    std::vector<std::uint8_t> image = version == 4 ? build4(0x40, root) : build3(0x40, root);
    auto d = load(image);
    ASSERT_TRUE(d);
    std::size_t n = 0;
    for (const squashfs_entry* c = squashfs_find(d->root_entry, "/big")->child; c; c = c->next) {
      // children[0] is /big; its nth source file must match the nth entry of the loaded listing,
      // which exposes lost, repeated and reordered names.
      const SourceNode& s = root.children[0].children[n];
      EXPECT_EQ(c->path, s.path);
      EXPECT_EQ(c->buf.size(), s.content.size);
      ++n;
    }
    EXPECT_EQ(n, 3000u);
  }
}

// A version 3 table decompressed whole, with the buffer offset of each block by its
// table-relative position.
struct Table3 {
  std::vector<std::uint8_t> bytes;
  // References in the image name a block by its compressed position, while bytes is decompressed.
  // This map translates between them: the first block maps 0 to 0, and the second maps its
  // compressed distance to 8192 if the first was full.
  std::map<std::uint64_t, std::size_t> at;
};

// Reads block after block: a 2-byte header, the marker byte if there is one, then the body. A
// header of 0x8010 means 16 bytes stored as they are, and the next block begins 18 bytes on, or 19
// with the marker. The results are joined, so a listing that crosses a block border can be read in
// one piece.
Table3 read_table3(const std::vector<std::uint8_t>& image, std::uint64_t start, std::uint64_t end,
                   bool marker) {
  Table3 t;
  std::uint64_t pos = start;
  while (pos + 2 <= end) {
    std::uint16_t h = load_le16(image.data() + pos);
    // The low 15 bits are the stored length; the top bit says that the body is not compressed.
    std::size_t len = h & 0x7FFF;
    const std::uint8_t* body = image.data() + pos + 2 + (marker ? 1 : 0);
    t.at[pos - start] = t.bytes.size();
    // A metadata block never decompresses to more than 8192 bytes, so this room is enough for both
    // decoders.
    std::vector<std::uint8_t> block(8192);
    std::size_t n = len;
    if (h & 0x8000) {
      block.assign(body, body + len);
    } else if (body[0] == 0x5D) {
      // 0x5D is the properties byte of LZMA with its usual settings, and the zlib streams here do
      // not start with it, so the first byte tells the two apart.
      n = codec::lzma_alone_decode(ByteView(body, len), block.data(), 8192).size;
    } else {
      n = codec::zlib_decode(ByteView(body, len), block.data(), 8192).size;
    }
    // Cuts the buffer to the bytes actually decoded. The last block of a table is usually shorter,
    // and leftover zeros would shift the offsets of what follows.
    block.resize(n);
    t.bytes.insert(t.bytes.end(), block.begin(), block.end());
    pos += 2 + (marker ? 1 : 0) + len;
  }
  return t;
}

// The index of a big version 3 directory leads to run headers whose first entry is the
// indexed name (the kernel uses it for lookups; linear readers never look).
TEST(SquashfsBuild, Version3DirectoryIndexPointsAtItsRuns) {
  InScratchDir here;
  TreeMaker t;
  std::vector<SourceNode> many;
  for (int i = 0; i < 2000; ++i) {
    char name[80];
    std::snprintf(name, sizeof name, "/big/entry_%05d_with_a_rather_long_name_for_the_index", i);
    // Empty files have no data blocks and no fragments, so the uid table directly follows the
    // directory table and marks its end.
    many.push_back(t.file(name, {}));
  }
  SourceNode root = t.dir("/", {t.dir("/big", std::move(many))});
  // 0x45 adds bit 0x01, which leaves inodes uncompressed, and bit 0x04, which puts a marker byte
  // behind the header of each metadata block.
  for (std::uint8_t flags : {std::uint8_t{0x40}, std::uint8_t{0x45}}) {
    SCOPED_TRACE(flags);
    std::vector<std::uint8_t> image = build3(flags, root);
    ASSERT_FALSE(image.empty());
    const bool marker = flags & 0x04;
    // Bytes 87, 95 and 71 of the version 3 superblock hold the starts of the inode, directory and
    // uid tables. Each table is read up to the start of the one behind it.
    std::uint64_t inode_start = load_le64(image.data() + 87);
    std::uint64_t dir_start = load_le64(image.data() + 95);
    std::uint64_t dir_end = load_le64(image.data() + 71);  // uid table: no fragments here
    Table3 inodes = read_table3(image, inode_start, dir_start, marker);
    Table3 dirs = read_table3(image, dir_start, dir_end, marker);
    // The root is the last inode; /big is the inode before it, an extended directory.
    std::uint64_t root_ref = load_le64(image.data() + 43);
    // An inode reference has the block's compressed position above bit 16 and the offset in the
    // decompressed block in the low 16 bits.
    std::size_t root_at = inodes.at.at(root_ref >> 16) + (root_ref & 0xFFFF);
    ASSERT_EQ(inodes.bytes[root_at] & 0x0F, 1);  // basic directory
    // Find /big's inode by scanning for the extended directory type.
    std::size_t big_at = 0;
    // Tries every byte position, since inodes vary in length. The type in the low 4 bits could
    // match by chance, so the inode number at offset 8 must be 2 as well. If several positions
    // match, the last one is kept, being nearest to the root.
    for (std::size_t k = 0; k < root_at; ++k)
      if ((inodes.bytes[k] & 0x0F) == 8 && load_le32(inodes.bytes.data() + k + 8) == 2) big_at = k;
    // 0 can stand for "not found" because the inodes of the files come before the one of /big.
    ASSERT_NE(big_at, 0u);
    const std::uint8_t* ino = inodes.bytes.data() + big_at;
    // Five bytes are packed together here: the low 27 bits are the listing's size and the 13 bits
    // above are its offset in the first block. The start block and the index count follow at 21
    // and 25, and the index itself begins at 31.
    std::uint64_t size_offset = load_le32(ino + 16) | (std::uint64_t{ino[20]} << 32);
    std::uint32_t listing_offset = static_cast<std::uint32_t>(size_offset >> 27);
    std::uint32_t listing_block = load_le32(ino + 21);
    std::uint16_t count = load_le16(ino + 25);
    // Without this check an empty index would let the loop below pass without testing anything.
    ASSERT_GT(count, 2);
    const std::uint8_t* x = ino + 31;
    for (std::uint16_t k = 0; k < count; ++k) {
      std::uint32_t index = load_le32(x);
      std::uint32_t block = load_le32(x + 4);
      // The length byte stores the length minus one, so 48 stands for the 49 characters of these
      // names. An index entry then takes 9 + 49 = 58 bytes.
      std::string name(reinterpret_cast<const char*>(x + 9), x[8] + 1u);
      x += 9 + name.size();
      SCOPED_TRACE(name);
      ASSERT_TRUE(dirs.at.count(block));
      // The header lies in that block at (listing offset + index) mod 8192.
      std::size_t header = dirs.at[block] + (listing_offset + index) % 8192;
      // Both ways must lead to the same byte. With listing offset 0 and index 8200, the header is
      // at 8200 % 8192 = 8 in the second block, and that block starts at 8192.
      EXPECT_EQ(dirs.at[listing_block] + listing_offset + index, header);
      // Skips the 9-byte run header: one count byte, the start block and the base inode number.
      const std::uint8_t* e = dirs.bytes.data() + header + 9;
      std::uint64_t v = load_le32(e) | (std::uint64_t{e[4]} << 32);
      // An entry starts with 5 packed bytes, in which bits 16 to 23 hold the name length minus
      // one; the name comes straight after them.
      std::string first(reinterpret_cast<const char*>(e + 5), ((v >> 16) & 0xFF) + 1);
      EXPECT_EQ(first, name);
    }
  }
}

TEST(SquashfsBuild, WarnsAboutLongNamesLongLinksAndUnknownTypes) {
  InScratchDir here;
  TreeMaker t;
  std::string long_name(300, 'n');
  // Above the limit of 65536 bytes for a link target. The link itself is kept, with an empty
  // target.
  std::vector<std::uint8_t> target(70000, 'x');
  SourceNode link = t.file("/link", target, 0120777);
  // The type bits 0170000 belong to no known file type; in decimal they are the 61440 of the
  // warning.
  SourceNode odd = t.node("/odd", 0170644);
  SourceNode root = t.dir("/", {t.file("/" + long_name, {1, 2, 3}), link, odd});
  CapturedConsole console;
  std::vector<std::uint8_t> image = build4(0x40, root);
  // The order is part of the check: the messages about the name and the type come before the one
  // about the link, although the link stands before /odd in the tree.
  EXPECT_EQ(console.err(),
            "squashfs error: Filename is greater than 256 characters, truncating! ...\n"
            "squashfs error: File /odd has unrecognised filetype 61440, ignoring\n"
            "squashfs error: Symlink /link is greater than 65536 bytes! Creating empty symlink\n");
  auto d = load(image);
  ASSERT_TRUE(d);
  // The 300-character name is found under its first 256 characters.
  EXPECT_TRUE(squashfs_find(d->root_entry, ("/" + long_name.substr(0, 256)).c_str()));
  EXPECT_EQ(squashfs_find(d->root_entry, "/link")->cur_inode.symlink, "");
  // An unknown type costs one node and not the build, as the other nodes above are all found.
  EXPECT_FALSE(squashfs_find(d->root_entry, "/odd"));
}

TEST(SquashfsBuild, Version3OwnerTablesOverflowWithWarnings) {
  InScratchDir here;
  TreeMaker t;
  std::vector<SourceNode> nodes;
  for (std::uint32_t i = 0; i < 300; ++i) {
    // FIFOs have no content, so the owner tables are the one thing under load. Starting at 1000
    // keeps the digits equal in number and the names in creation order.
    SourceNode f = t.node("/p" + std::to_string(1000 + i), 010644);
    f.st.uid = 5000 + i;
    f.st.gid = i < 10 ? f.st.uid : 9000 + i;  // the first ten: group = owner
    nodes.push_back(std::move(f));
  }
  SourceNode root = t.dir("/", std::move(nodes));
  CapturedConsole console;
  std::vector<std::uint8_t> image = build3(0x40, root);
  auto d = load(image);
  ASSERT_TRUE(d);
  std::string err = console.err();
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    // Moves on by one character after a hit to find the next occurrence.
    for (std::size_t at = err.find(what); at != std::string::npos; at = err.find(what, at + 1)) ++n;
    return n;
  };
  // The root takes uid 0; 255 uids fit; gids equal to the uid take no entry.
  EXPECT_EQ(count("squashfs error: Out of uids! - using uid 0 - probably not what's wanted!\n"), 46u);
  EXPECT_EQ(count("squashfs error: Out of gids! - using gid 0 - probably not what's wanted!\n"), 35u);
  EXPECT_EQ(d->super3.no_uids, 255);
  EXPECT_EQ(d->super3.no_guids, 255);
  const squashfs_entry* first = squashfs_find(d->root_entry, "/p1000");
  EXPECT_EQ(first->stbuf.st_uid, 5000u);
  EXPECT_EQ(first->stbuf.st_gid, 5000u);
  // Entry 200 fits both tables, so its uid and gid come back unchanged and from different tables.
  const squashfs_entry* mid = squashfs_find(d->root_entry, "/p1200");
  EXPECT_EQ(mid->stbuf.st_uid, 5200u);
  EXPECT_EQ(mid->stbuf.st_gid, 9200u);
  // Index 0 stands for a uid that did not fit: the first one entered.
  EXPECT_EQ(squashfs_find(d->root_entry, "/p1299")->stbuf.st_uid, 5000u);
  EXPECT_EQ(squashfs_find(d->root_entry, "/p1299")->stbuf.st_gid, 5000u);
}

// Random trees (names with any bytes but "/" and zero, every node type, sizes around
// the block size, shared and repeated contents) come back whole from both versions.
TEST(SquashfsBuild, RandomTreesComeBackWhole) {
  InScratchDir here;
  // The fixed seed lets a failing round be repeated with the same trees.
  std::minstd_rand rng(20240611);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    TreeMaker t;
    // At 5000 bytes it is longer than one 4096-byte block, so repeated use exercises sharing of a
    // full block plus a tail.
    std::vector<std::uint8_t> shared = random_bytes(5000, 77);
    // Builds a directory and calls itself for the ones inside; std::function gives the lambda a
    // name it can capture. The root draws up to 299 children and deeper directories up to 39.
    std::function<SourceNode(const std::string&, int)> make = [&](const std::string& path, int depth) {
      SourceNode d = t.dir(path);
      d.st.mode = static_cast<std::uint32_t>(040000 | (rng() % 01000));
      d.st.uid = static_cast<std::uint32_t>(rng() % 5);
      int n = static_cast<int>(rng() % (depth == 0 ? 300 : 40));
      std::set<std::string> names;
      for (int i = 0; i < n; ++i) {
        std::string name;
        std::size_t len = 1 + rng() % (rng() % 8 == 0 ? 200 : 12);
        for (std::size_t k = 0; k < len; ++k) {
          // Draws a byte from 1 to 255, so zero cannot occur, and the slash is swapped for an
          // underscore because both would end a path component.
          char c = static_cast<char>(1 + rng() % 255);
          name += c == '/' ? '_' : c;
        }
        // A repeated name would make the lookup by path ambiguous, and "." and ".." are not valid
        // entries. Such a draw is dropped, so a directory may get fewer than n children.
        if (name == "." || name == ".." || !names.insert(name).second) continue;
        // The root contributes an empty prefix, which avoids paths that start with two slashes.
        std::string child = (path == "/" ? "" : path) + "/" + name;
        unsigned kind = static_cast<unsigned>(rng() % 10);
        // Nesting ends at depth 3. A kind of 0 drawn there falls through to the next branch and
        // makes a file instead.
        if (kind == 0 && depth < 3) {
          d.children.push_back(make(child, depth + 1));
        } else if (kind <= 5) {
          // One draw in three lands on or just over a multiple of the block size, for example 4096
          // * 1 + 1 = 4097. The others stay below 2500 bytes and so fit in one block.
          std::size_t size = rng() % 3 == 0 ? 4096 * (rng() % 3) + rng() % 3 : rng() % 2500;
          SourceNode f = rng() % 6 == 0 ? t.file(child, shared) : t.file(child, random_bytes(size, static_cast<unsigned>(rng())));
          f.st.mode = static_cast<std::uint32_t>(0100000 | (rng() % 07777));
          f.st.uid = static_cast<std::uint32_t>(rng() % 7);
          f.st.gid = static_cast<std::uint32_t>(rng() % 7);
          f.st.mtime = static_cast<std::int64_t>(rng());
          d.children.push_back(std::move(f));
        } else if (kind == 6) {
          std::string target(1 + rng() % 100, 'a' + static_cast<char>(rng() % 26));
          SourceNode l = t.file(child, std::vector<std::uint8_t>(target.begin(), target.end()), 0120777);
          d.children.push_back(std::move(l));
        } else {
          static const std::uint32_t kTypes[] = {020000, 060000, 010000, 0140000};
          SourceNode o = t.node(child, kTypes[rng() % 4] | 0640);
          // Only character and block devices have a device number. Staying below 0x10000 keeps
          // major and minor in 8 bits each, which both versions can store.
          if ((o.st.mode & 0170000) == 020000 || (o.st.mode & 0170000) == 060000)
            o.st.rdev = rng() % 0x10000;
          d.children.push_back(std::move(o));
        }
      }
      return d;
    };
    SourceNode root = make("/", 0);
    // Even rounds force fragments in version 4 and forbid them in version 3; odd rounds use
    // duplicate checking in both, with marker bytes in version 3. The two images thus store the
    // data differently and must still give the same tree.
    std::vector<std::uint8_t> v4 = build4(static_cast<std::uint16_t>(round % 2 ? 0x40 : 0x60), root);
    std::vector<std::uint8_t> v3 = build3(static_cast<std::uint8_t>(round % 2 ? 0x44 : 0x10), root);
    auto d4 = load(v4);
    auto d3 = load(v3);
    ASSERT_TRUE(d4 && d3);
    std::vector<std::string> lines = test::tree_lines(d4->root_entry);
    EXPECT_EQ(test::tree_lines(d3->root_entry), lines);
    // Against the source itself: every node is there with its content.
    std::size_t nodes = 0;
    // Counts the node it is given and looks up the children by path, so the root is counted once,
    // without a lookup. The total must equal the number of listed lines, which rules out extra
    // nodes in the image.
    std::function<void(const SourceNode&)> check = [&](const SourceNode& n) {
      ++nodes;
      for (const SourceNode& c : n.children) {
        SCOPED_TRACE(c.path);
        const squashfs_entry* e = squashfs_find(d4->root_entry, c.path.c_str());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->stbuf.st_mode, c.st.mode);
        // Content is compared for regular files only: the loaded buffer of a link has a closing
        // zero that the source lacks.
        if ((c.st.mode & 0170000) == 0100000) {
          EXPECT_EQ(e->buf, std::vector<std::uint8_t>(c.content.data, c.content.data + c.content.size));
        }
        check(c);
      }
    };
    check(root);
    EXPECT_EQ(lines.size(), nodes);
  }
}

TEST(SquashfsBuild, SameBytesWhateverTheNumberOfDeflators) {
  InScratchDir here;
  // The creation time is stored in a version 4 image, so without a fixed clock equal trees could
  // give different bytes.
  PinnedClock pinned;
  TreeMaker t;
  std::vector<SourceNode> files;
  for (int i = 0; i < 40; ++i)
    files.push_back(t.file("/f" + std::to_string(100 + i),
                           random_bytes(static_cast<std::size_t>(i) * 1777 + 13, static_cast<unsigned>(i))));
  // The inode table follows placement: files of blocks between files of fragments only,
  // duplicates, sparse blocks and nested folders make it wait at different points.
  std::vector<std::uint8_t> sparse = random_bytes(3 * 4096 + 100, 9);
  // Clears the second block, leaving a hole between stored blocks.
  std::fill(sparse.begin() + 4096, sparse.begin() + 2 * 4096, 0);
  std::vector<SourceNode> inner;
  for (int i = 0; i < 12; ++i) {
    std::string name = "/d/g" + std::to_string(10 + i);
    if (i % 4 == 1)
      inner.push_back(t.file(name, random_bytes(20000, 3)));  // the same as /d/g11
    else if (i % 4 == 2)
      inner.push_back(t.file(name, sparse));
    else
      inner.push_back(t.file(name, random_bytes(static_cast<std::size_t>(i) * 300 + 1, 40u + i)));
  }
  inner.push_back(t.dir("/d/deeper", {t.file("/d/deeper/big", random_bytes(50000, 4)),
                                      t.file("/d/deeper/small", random_bytes(10, 5))}));
  files.push_back(t.dir("/d", std::move(inner)));
  SourceNode root = t.dir("/", std::move(files));
  // Version 4 with each compressor (0: version 3).
  for (int comp : {1, 2, 3, 4, 5, 6, 0}) {
    SCOPED_TRACE(comp);
    std::vector<std::vector<std::uint8_t>> images;
    // The single-thread build is the reference, and the other two let blocks finish out of order.
    for (int threads : {1, 8, 3}) {
      writer::set_deflator_threads(threads);
      images.push_back(comp ? build4(0x40, root, 4096, comp) : build3(0x40, root));
    }
    // The setting outlasts the calls, so it is put back to 0 for the tests that follow.
    writer::set_deflator_threads(0);
    // Failed builds come back empty and would compare equal, so this has to be checked first.
    ASSERT_FALSE(images[0].empty());
    EXPECT_EQ(images[0], images[1]);
    EXPECT_EQ(images[0], images[2]);
  }
}

TEST(SquashfsBuild, TemporaryFileIsFreshAndRemovedOnEveryPath) {
  InScratchDir here;
  PinnedClock pinned;
  TreeMaker t;
  SourceNode root = t.dir("/", {t.file("/a", random_bytes(10000, 1))});

  // A file already under the predictable name is neither truncated nor removed.
  const std::string taken = std::to_string(kPinned) + "-squashfs-4.2";
  // With the clock pinned, the name built from the time can be known in advance and occupied
  // before the build starts.
  test::write_text(taken, "keep me");
  EXPECT_FALSE(build4(0x40, root).empty());
  // Exactly the planted file remains: the builder used another name and removed its own file.
  EXPECT_EQ(files_in(here.path()), std::vector<std::string>{taken});
  EXPECT_EQ(test::read_bytes(taken), std::vector<std::uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  ::unlink(taken.c_str());

  // A fatal error after the file was made: more ids than the id table holds.
  std::vector<SourceNode> fifos;
  // The owners run from 0 to 65536, which makes 65537 different ids, one more than the table can
  // hold.
  for (std::uint32_t i = 0; i <= 65536; ++i) {
    SourceNode f = t.node("/p" + std::to_string(i), 010644);
    f.st.uid = i;
    fifos.push_back(std::move(f));
  }
  SourceNode crowded = t.dir("/", std::move(fifos));
  {
    CapturedConsole console;
    writer::V4Params p;
    auto r = writer::build_v4(p, crowded);
    ASSERT_FALSE(r.ok());
    // The fatal error reaches the caller as a status with an exit code, so the test process lives
    // on and can check that the file is gone.
    EXPECT_TRUE(r.status().is_fatal());
    EXPECT_EQ(r.status().exit_status(), 1);
    EXPECT_EQ(console.err(), "FATAL ERROR:Out of uids!\n");
  }
  EXPECT_EQ(files_in(here.path()), std::vector<std::string>{});

  // Writes that fail while the data stage runs (a file size limit stands in for a full
  // disk): the writer's error ends the build, and the file goes. The tables written
  // beside the stage say nothing then (the over-long link's warning is theirs).
  {
    // Bytes over the full range hardly compress, unlike those of random_bytes, so the output is
    // sure to pass the 65536-byte limit set below.
    std::vector<std::uint8_t> noise(300000);
    std::mt19937 rng(5);
    for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
    SourceNode big = t.dir("/", {t.file("/link", std::vector<std::uint8_t>(70000, 'x'), 0120777),
                                 t.file("/noise", noise)});
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Once it is ignored, the oversized write fails with an
    // error that the writer can report.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Lowers the soft limit alone; an unprivileged process could not raise the hard limit again
    // afterwards.
    small.rlim_cur = 65536;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    CapturedConsole console;
    writer::V4Params p4;
    p4.block_size = 4096;
    auto r4 = writer::build_v4(p4, big);
    writer::V3Params p3;
    p3.block_size = 4096;
    auto r3 = writer::build_v3(p3, big);
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and the handler are restored before the checks, so a failing check cannot leave
    // them changed for later tests.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(r4.status().is_fatal());
    EXPECT_TRUE(r3.status().is_fatal());
    // One line per build, version 4 first. The version 3 text also contains the system's message
    // for the error.
    EXPECT_EQ(console.err(),
              "FATAL ERROR:Write on destination failed\n"
              "FATAL ERROR:Write on destination failed because File too large\n");
    EXPECT_EQ(files_in(here.path()), std::vector<std::string>{});
  }

  // The working folder cannot hold the file (here it was removed): the system's temporary
  // folder takes it, and the build goes on.
  ASSERT_EQ(::mkdir("gone", 0755), 0);
  // The process has to be inside the folder when it is removed; it then has a working folder in
  // which no file can be created. The removal uses the absolute path for that reason.
  ASSERT_EQ(::chdir("gone"), 0);
  ASSERT_EQ(::rmdir((here.path() + "/gone").c_str()), 0);
  {
    CapturedConsole console;
    writer::V3Params p;
    auto r = writer::build_v3(p, root);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(console.err(), "");
  }
  // Goes back to a folder that exists before the listing is taken; this also shows that nothing
  // was left beside the removed folder.
  ASSERT_EQ(::chdir(here.path().c_str()), 0);
  EXPECT_EQ(files_in(here.path()), std::vector<std::string>{});
}

// Every kind of node carries xattrs in its extended inode type; a name of another
// namespace, or too long, is left out with a warning naming it and the file.
TEST(SquashfsBuild, XattrsOnEveryKindOfNodeAndWhatCannotBeStored) {
  InScratchDir here;
  PinnedClock pinned;
  TreeMaker t;
  // The second value ends in a zero byte, so values must be stored by length and not as C strings.
  const XattrList tag = {{"user.tag", {'v'}}, {"security.selinux", {'l', 0}}};
  // Two of the three cannot be stored: the system namespace is not supported, and "user." with 251
  // more characters is 256 long. The third shows that the rest of the list survives.
  const XattrList odd = {{"system.posix_acl_access", {2, 0}}, {"user." + std::string(251, 'n'), {}},
                         {"trusted.kept", {'k'}}};
  std::vector<SourceNode> kids;
  kids.push_back(t.file("/f", {'x'}));
  kids.push_back(t.node("/l", 0120777));
  const std::uint8_t target[] = {'f'};
  // The node holds a view of this local array, so the array has to stay alive until the build is
  // done.
  kids.back().content = ByteView(target, 1);
  kids.push_back(t.node("/c", 020600));
  kids.back().st.rdev = 0x0103;
  kids.push_back(t.node("/b", 060600));
  kids.push_back(t.node("/p", 010600));
  kids.push_back(t.node("/s", 0140600));
  kids.push_back(t.dir("/d"));
  kids.push_back(t.file("/odd", {'y'}));
  // Nodes point at the lists and do not own them; both lists therefore live in the test for as
  // long as the build needs them.
  for (SourceNode& k : kids) k.xattrs = k.name == "odd" ? &odd : &tag;
  SourceNode root = t.dir("/", std::move(kids));
  root.xattrs = &tag;
  CapturedConsole console;
  std::vector<std::uint8_t> image = build4(0x40, root);
  ASSERT_FALSE(image.empty());
  // The image was built all the same, so an attribute that cannot be stored is a warning and not
  // an error.
  EXPECT_NE(console.err().find("xattr system.posix_acl_access of /odd not stored"), std::string::npos)
      << console.err();
  EXPECT_NE(console.err().find("xattr user.nnn"), std::string::npos) << console.err();
  auto back = load(image);
  ASSERT_TRUE(back);
  for (const char* path : {"/", "/f", "/l", "/c", "/b", "/p", "/s", "/d"}) {
    SCOPED_TRACE(path);
    const squashfs_entry* e = squashfs_find(back->root_entry, path);
    ASSERT_TRUE(e && e->cur_inode.xattrs);
    EXPECT_EQ(*e->cur_inode.xattrs, tag);
  }
  const squashfs_entry* o = squashfs_find(back->root_entry, "/odd");
  ASSERT_TRUE(o && o->cur_inode.xattrs);
  // The exact list is compared, so a partly stored name or an empty leftover would be noticed.
  EXPECT_EQ(*o->cur_inode.xattrs, (XattrList{{"trusted.kept", {'k'}}}));
  EXPECT_EQ(squashfs_find(back->root_entry, "/l")->cur_inode.symlink, "f");
  EXPECT_EQ(squashfs_find(back->root_entry, "/c")->stbuf.st_rdev, 0x0103u);
}

TEST(SquashfsBuild, RefusesUnbuildableSuperblocks) {
  InScratchDir here;
  TreeMaker t;
  SourceNode root = t.dir("/");
  struct Case {
    std::uint16_t major, minor;
    const char* err;
  };
  // The expected texts show that the version and the source name from the parameters end up in the
  // message. 3.2 is refused as too new and 2.1 as too old to append to.
  const Case cases[] = {
      {3, 2, "squashfs error: Filesystem on img is 3.2, which is a later filesystem version than I support\n"},
      {2, 1, "squashfs error: Filesystem on img is a SQUASHFS 2.1 filesystem.  Appending\nto SQUASHFS 2.1 "
             "filesystems is not supported.  Please convert it to a SQUASHFS 3 filesystem\n"},
  };
  for (const Case& c : cases) {
    writer::V3Params p;
    p.s_major = c.major;
    p.s_minor = c.minor;
    p.source_name = "img";
    CapturedConsole console;
    auto r = writer::build_v3(p, root);
    EXPECT_TRUE(r.status().is_fatal());
    EXPECT_EQ(console.err(), c.err);
  }
  // 0 and 5000 are not powers of two. 2097152 is one, but it lies above the SquashFS maximum of
  // 1048576.
  for (std::uint32_t bad : {0u, 5000u, 2097152u}) {
    CapturedConsole console;
    writer::V4Params p4;
    p4.block_size = bad;
    EXPECT_TRUE(writer::build_v4(p4, root).status().is_fatal());
    writer::V3Params p3;
    p3.block_size = bad;
    EXPECT_TRUE(writer::build_v3(p3, root).status().is_fatal());
  }
  // Refused parameters must leave no temporary file either.
  EXPECT_EQ(files_in(here.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace romsmith::squashfs
