// Open files, the block-record stream, sync, truncate and the path operations.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <optional>
#include <set>

#include "support/test_support.h"
#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using test::Volume;
using Bytes = std::vector<std::uint8_t>;

// The stored data stream of the file at `path`.
Bytes stream_of(minifs_device* dev, const char* path) {
  // The bytes returned are the record stream as stored, headers and compressed payloads included,
  // since fileSize counts that stream and not the content. A missing object is reported with
  // EXPECT and gives an empty result, because a function that returns a value cannot use ASSERT.
  minifs_Object* o = minifs_FindObjectByName(dev, path);
  EXPECT_TRUE(o);
  if (!o) return {};
  Bytes s(o->fileSize);
  if (!s.empty()) minifs_ReadDataFromObject(o, s.data(), 0, static_cast<int>(s.size()));
  return s;
}

// One decoded header together with its byte offset in the stream; the payload starts at `at + 12`.
struct Record {
  std::size_t at;
  block_info info;
};

// Walks the stream from the front, since a record's place is known only from the lengths before
// it. A header without the magic is a hole of 12 bytes and no payload, so its length field is
// ignored. The walk stops early when fewer than 12 bytes are left, so the result can be shorter
// than `count`.
std::vector<Record> records_of(const Bytes& s, std::size_t count) {
  std::vector<Record> out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos + 12 <= s.size(); ++i) {
    block_info bi = block_info::decode(s.data() + pos);
    out.push_back({pos, bi});
    pos += 12 + (bi.magic == kBlockMagic ? bi.comprSize : 0);
  }
  return out;
}

// Each record covers up to 8192 content bytes, so 8192 bytes need one record and 8193 need two.
// Contents are chosen to give both payload forms: zeros shrink, the random pattern is kept raw.
TEST(MinifsFile, RecordCountsAndPayloadForms) {
  Volume v(16 * 65536);
  const struct {
    const char* path;
    Bytes data;
    std::size_t records;
  } cases[] = {
      {"/empty", {}, 0},
      {"/one", test::text(8192, 1), 1},
      {"/two", test::text(8193, 2), 2},
      {"/zeros", Bytes(8192, 0), 1},
      {"/random", test::pattern(8192, 3), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(test::put_file(v.dev, c.path, c.data), static_cast<int>(c.data.size()));
    minifs_Object* o = minifs_FindObjectByName(v.dev, c.path);
    // Two lengths are kept apart here: rawFileSize counts content bytes, while objectSize and
    // fileSize count the stored stream.
    EXPECT_EQ(o->Header.rawFileSize, c.data.size());
    EXPECT_EQ(o->Header.objectSize, o->fileSize);
    const Bytes s = stream_of(v.dev, c.path);
    auto recs = records_of(s, c.records);
    ASSERT_EQ(recs.size(), c.records);
    std::size_t end = 0;
    for (const Record& r : recs) {
      EXPECT_EQ(r.info.magic, kBlockMagic);
      EXPECT_EQ(r.info.sizeLow, block_info::check_byte(r.info.comprSize));
      // The checksum covers the payload as stored, so it can be checked without inflating
      // anything.
      EXPECT_EQ(r.info.crc, minifs_crc32(0, s.data() + r.at + 12, r.info.comprSize));
      end = r.at + 12 + r.info.comprSize;
    }
    // The last payload must end exactly where the stream ends, with no bytes left over. For the
    // empty file both sides are 0.
    EXPECT_EQ(end, s.size());
  }
  auto zeros = records_of(stream_of(v.dev, "/zeros"), 1);
  EXPECT_EQ(zeros[0].info.is_compress, 1);
  EXPECT_LT(zeros[0].info.comprSize, 100);
  auto rnd = records_of(stream_of(v.dev, "/random"), 1);
  // A block that does not shrink is stored as it is, with the flag at 0 and the full 8192 bytes as
  // its length.
  EXPECT_EQ(rnd[0].info.is_compress, 0);
  EXPECT_EQ(rnd[0].info.comprSize, 8192);
  // Up to here the data could have come from memory; after the remount it has to be rebuilt from
  // the volume.
  v.remount();
  for (const auto& c : cases) {
    bool ok = false;
    EXPECT_EQ(test::get_file(v.dev, c.path, &ok), c.data) << c.path;
    EXPECT_TRUE(ok);
  }
}

// The limit is 0x800000 bytes, which is 1024 blocks of 8192. A write across it is cut short and
// returns the part that fitted; a write starting at the limit returns 0.
TEST(MinifsFile, EightMegabyteLimit) {
  Volume v(4 * 65536);
  minifs_Handle* h = minifs_open(v.dev, "/big", kOpenCreate, 0664);
  ASSERT_TRUE(h);
  Bytes data(100, 1);
  // Starting 10 bytes below the limit, only 10 of the 100 bytes fit.
  EXPECT_EQ(minifs_write(h, data.data(), 100, 0x800000 - 10), 10);
  EXPECT_EQ(minifs_size(h), 0x800000u);
  EXPECT_EQ(minifs_write(h, data.data(), 100, 0x800000), 0);
  EXPECT_EQ(h->blockCount, 1024u);
  // Blocks never written are 12-byte holes, so even four erase blocks hold this file.
  EXPECT_EQ(minifs_sync(h), 0);
  minifs_close(h);
  v.remount();
  Bytes back = test::get_file(v.dev, "/big");
  ASSERT_EQ(back.size(), 0x800000u);
  EXPECT_EQ(back[0x800000 - 10], 1);
  // This byte lies in the same block as the written ones, just before them, so it shows that the
  // unwritten part of a block that was written also reads as zero.
  EXPECT_EQ(back[0x800000 - 11], 0);
}

TEST(MinifsFile, UnwrittenBlocksAreZeroHoles) {
  Volume v(4 * 65536);
  minifs_Handle* h = minifs_open(v.dev, "/sparse", kOpenCreate, 0664);
  Bytes data = test::text(100, 1);
  // Offset 20000 falls in block 2, which covers 16384 to 24575. Blocks 0 and 1 are not touched and
  // become two holes, 2 * 12 = 24 zero bytes, so the first real header sits at stream offset 24.
  ASSERT_EQ(minifs_write(h, data.data(), 100, 20000), 100);
  ASSERT_EQ(minifs_close(h), 0);
  const Bytes s = stream_of(v.dev, "/sparse");
  ASSERT_GT(s.size(), 24u);
  EXPECT_TRUE(std::all_of(s.begin(), s.begin() + 24, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(load_le32(s.data() + 24), kBlockMagic);
  v.remount();
  bool ok = false;
  Bytes back = test::get_file(v.dev, "/sparse", &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(back.size(), 20100u);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + 20000, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(Bytes(back.begin() + 20000, back.end()), data);
}

// Payload lengths vary, so a changed block can shift the records behind it, but those in front
// keep their place. The test changes block 1 and expects the record of block 0 to be byte for byte
// the same.
TEST(MinifsFile, SyncRewritesFromTheFirstChangedBlock) {
  Volume v(16 * 65536);
  Bytes data = test::text(3 * 8192, 7);
  ASSERT_EQ(test::put_file(v.dev, "/f", data), static_cast<int>(data.size()));
  const Bytes before = stream_of(v.dev, "/f");
  auto r0 = records_of(before, 3);
  minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
  std::uint8_t x = 'z';
  // Offset 8192 + 5 is the sixth byte of block 1. The CRC comparison below relies on the generated
  // text not already holding 'z' there.
  ASSERT_EQ(minifs_write(h, &x, 1, 8192 + 5), 1);
  ASSERT_EQ(minifs_sync(h), 0);
  EXPECT_EQ(minifs_sync(h), 1);  // nothing left to write
  minifs_close(h);
  const Bytes after = stream_of(v.dev, "/f");
  // Length of the whole first record, header and payload, which is the part that must not differ.
  const std::size_t first = 12 + r0[0].info.comprSize;
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + static_cast<long>(first), after.begin()));
  auto r1 = records_of(after, 3);
  EXPECT_NE(r1[1].info.crc, r0[1].info.crc);
  data[8192 + 5] = 'z';
  v.remount();
  EXPECT_EQ(test::get_file(v.dev, "/f"), data);
}

TEST(MinifsFile, OpenSemantics) {
  Volume v(8 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);
  ASSERT_EQ(test::put_file(v.dev, "/d/x", test::text(100, 1)), 100);
  EXPECT_FALSE(minifs_open(v.dev, "/d", kOpenReadWrite, 0664));      // a directory without create
  EXPECT_FALSE(minifs_open(v.dev, "/none", kOpenReadWrite, 0664));   // missing without create
  // The refused opens come first, while /d still holds its child, so that the lookup of /d/x below
  // can show they did no damage.
  EXPECT_FALSE(minifs_open(v.dev, "bare", kOpenCreate, 0664));  // no '/': cannot be made
  EXPECT_FALSE(minifs_open(v.dev, "/", kOpenCreate, 0664));     // the root stays
  // A path found relative to the root but not creatable leaves the file alone.
  EXPECT_FALSE(minifs_open(v.dev, "d", kOpenCreate, 0664));
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/d/x"));
  // Create on a directory replaces it with its subtree.
  minifs_Handle* h = minifs_open(v.dev, "/d", kOpenCreate, 0600);
  ASSERT_TRUE(h);
  // The mode comes from the open that created the file; the old directory's 0775 is gone.
  EXPECT_EQ(h->obj->Header.yst_mode, 0600u);
  EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/d/x"));
  EXPECT_EQ(minifs_open(v.dev, "/d", kOpenReadWrite, 0664), h);  // same handle, two opens
  // Opens of the same file share one counted handle, so each open needs its own close.
  EXPECT_EQ(h->ref, 2);
  minifs_close(h);
  minifs_close(h);
  v.remount();
  minifs_Object* d = minifs_FindObjectByName(v.dev, "/d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->is_file());
}

// A handle can outlive the file it was opened on. After a replacement, a removal or an unmount the
// pointer can still be passed to the calls, but they answer -1, and the size reads as 0.
TEST(MinifsFile, ReplacingOpenDetachesEveryOldOpen) {
  Volume v(8 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/f", test::text(9000, 1)), 9000);
  minifs_Handle* old = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
  ASSERT_EQ(minifs_open(v.dev, "/f", kOpenReadWrite, 0664), old);
  ASSERT_EQ(minifs_open(v.dev, "/f", kOpenReadWrite, 0664), old);  // three opens
  minifs_Handle* fresh = minifs_open(v.dev, "/f", kOpenCreate, 0664);
  ASSERT_TRUE(fresh);
  // The replacement must get a handle of its own; sharing the old one would let earlier openers
  // write into the new file.
  ASSERT_NE(fresh, old);
  std::uint8_t b[10];
  EXPECT_EQ(minifs_read(old, b, 10, 0), -1);
  EXPECT_EQ(minifs_write(old, b, 10, 0), -1);
  EXPECT_EQ(minifs_sync(old), -1);
  EXPECT_EQ(minifs_size(old), 0u);
  EXPECT_EQ(minifs_close(old), -1);
  EXPECT_EQ(minifs_close(old), -1);  // the last open frees it
  EXPECT_EQ(minifs_size(fresh), 0u);
  minifs_close(fresh);
  // Removing an open file detaches its handle too.
  minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
  EXPECT_EQ(minifs_rmfile(v.dev, "/f"), 1);
  EXPECT_EQ(minifs_read(h, b, 10, 0), -1);
  EXPECT_EQ(minifs_close(h), -1);
  // So does an unmount.
  h = minifs_open(v.dev, "/g", kOpenCreate, 0664);
  // The handle is left open across the remount on purpose, so the unmount has to detach it.
  v.remount();
  EXPECT_EQ(minifs_write(h, b, 10, 0), -1);
  EXPECT_EQ(minifs_close(h), -1);
}

TEST(MinifsFile, PathOperations) {
  Volume v(8 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/sat.db", test::text(10, 1)), 10);
  EXPECT_EQ(minifs_mkdir(v.dev, "/sat.db", 0775), 0);  // exists already: nothing made
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/sat.db")->is_file());
  EXPECT_EQ(minifs_mkdir(v.dev, "bare", 0775), -1);
  // The two results differ from a plain yes or no: 1 means the path was found, 2 that it was not.
  // A caller testing for non-zero would take a missing file as present.
  EXPECT_EQ(minifs_exists(v.dev, "sat.db"), 1);
  EXPECT_EQ(minifs_exists(v.dev, "/tp.db"), 2);
  EXPECT_EQ(minifs_rmfile(v.dev, "/tp.db"), 0);
  EXPECT_EQ(minifs_rmfile(v.dev, "/"), 0);
  EXPECT_EQ(minifs_rmdir(v.dev, ""), 0);
  // None of the refused or empty calls above may add an object to the index or remove one from it.
  EXPECT_EQ(v->index.by_id.size(), 2u);
  EXPECT_EQ(minifs_symlink(v.dev, "/target/path", "/link"), 0);
  EXPECT_EQ(minifs_symlink(v.dev, "/t", "nolink"), -1);
  char buf[8] = {};
  // The target has 12 characters and the buffer 8, so the result is cut yet still reported as 0.
  // The comparison passes an explicit length because no terminator can be relied on.
  EXPECT_EQ(minifs_readlink(v.dev, "/link", buf, sizeof buf), 0);
  EXPECT_EQ(std::string(buf, 8), "/target/");  // not terminated when it fills the buffer
  char none[4] = "abc";
  // Reading a path that is not a link also returns 0 and leaves the buffer alone, so the return
  // value does not tell a link from a file.
  EXPECT_EQ(minifs_readlink(v.dev, "/sat.db", none, sizeof none), 0);
  EXPECT_STREQ(none, "abc");
  test::CapturedConsole con;
  EXPECT_EQ(minifs_finfo(v.dev, "/sat.db"), 1);
  EXPECT_NE(con.out().find("  1 -> "), std::string::npos);
  EXPECT_EQ(minifs_finfo(v.dev, "/nope"), 0);
}

// Refused moves run first on an unchanged tree, and the successful ones afterwards reuse the same
// sources, which shows that a refusal left them in place.
TEST(MinifsFile, RenameMovesAndRefusesBadTargets) {
  Volume v(8 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/a", 0775), 0);
  ASSERT_EQ(minifs_mkdir(v.dev, "/a/b", 0775), 0);
  ASSERT_EQ(minifs_mkdir(v.dev, "/c", 0775), 0);
  ASSERT_EQ(test::put_file(v.dev, "/a/f", test::text(700, 1)), 700);
  // The name limit lies between these two: 33 characters are refused and 32 accepted, not counting
  // the slash or the parent path.
  const std::string long_name = "/" + std::string(33, 'l');
  const std::string ok_name = "/c/" + std::string(32, 'g');
  const struct {
    const char* from;
    // Covered are a missing source, a target without a slash, a missing parent, a directory moved
    // into its own subtree (directly and one level down), an overlong name, the root as source,
    // and an empty last name.
    const char* to;
  } refused[] = {
      {"/missing", "/x"}, {"/a/f", "nodir"}, {"/a/f", "/nodir/x"}, {"/a", "/a/b/a"},
      {"/a", "/a/a"},     {"/a/f", long_name.c_str()}, {"/", "/r"}, {"/a/f", "/c/"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    EXPECT_EQ(minifs_rename(v.dev, r.from, r.to), -1);
  }
  EXPECT_EQ(minifs_rename(v.dev, "/a/f", ok_name.c_str()), 0);
  // Moving a directory takes its children along, so /a/b must turn up as /c/a/b.
  EXPECT_EQ(minifs_rename(v.dev, "/a", "/c/a"), 0);
  v.remount();
  EXPECT_EQ(test::get_file(v.dev, ok_name), test::text(700, 1));
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/c/a/b"));
  EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/a"));
}

TEST(MinifsFile, TruncateKeepsRecordsReadable) {
  // The 30000 bytes fill four blocks. The sizes cut to nothing, inside the first block, one byte
  // short of a block end, exactly on block ends, and inside the third block, 20000 being 16384 +
  // 3616.
  const std::uint32_t sizes[] = {0, 100, 8191, 8192, 16384, 20000};
  for (std::uint32_t size : sizes) {
    SCOPED_TRACE(size);
    Volume v(16 * 65536);
    Bytes data = test::text(30000, size);
    ASSERT_EQ(test::put_file(v.dev, "/f", data), 30000);
    minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
    ASSERT_EQ(minifs_truncate(h, size), 0);
    // A larger size is accepted with 0 but changes nothing; the comparison after the remount would
    // see the extra byte.
    EXPECT_EQ(minifs_truncate(h, size + 1), 0);  // files do not grow here
    minifs_close(h);
    v.remount();
    data.resize(size);
    bool ok = false;
    EXPECT_EQ(test::get_file(v.dev, "/f", &ok), data);
    EXPECT_TRUE(ok);
    // Growing again shows zeros where the cut-off bytes were.
    h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
    std::uint8_t x = 'Q';
    // Writing past the end leaves a gap of 50 bytes. For size 100 the byte goes to offset 150 and
    // the length becomes 151, and offsets 100 to 149 must be zero, not the old text. From 8191 the
    // gap also crosses into the next block.
    ASSERT_EQ(minifs_write(h, &x, 1, size + 50), 1);
    minifs_close(h);
    v.remount();
    Bytes grown = test::get_file(v.dev, "/f");
    ASSERT_EQ(grown.size(), size + 51u);
    EXPECT_TRUE(std::all_of(grown.begin() + size, grown.begin() + size + 50, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(grown.back(), 'Q');
  }
  Volume v(4 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);
  minifs_Handle* none = nullptr;
  EXPECT_EQ(minifs_truncate(none, 0), -1);
}

// Two kinds of short stream are told apart: a header that does not fit counts as a zero block,
// while a complete header whose payload is cut makes the load fail.
TEST(MinifsFile, RecordBeyondTheStreamReadsAsZeros) {
  Volume v(16 * 65536);
  Bytes data = test::text(3 * 8192, 5);
  ASSERT_EQ(test::put_file(v.dev, "/f", data), static_cast<int>(data.size()));
  minifs_Object* o = minifs_FindObjectByName(v.dev, "/f");
  auto recs = records_of(stream_of(v.dev, "/f"), 3);
  // Cut the stored stream in the middle of the third record's header.
  o->fileSize = static_cast<std::uint32_t>(recs[2].at + 6);
  // The length was changed directly in the object, so it is marked dirty by hand for the flush to
  // store it.
  o->dirty = 1;
  ASSERT_EQ(minifs_FlushObject(o), 1);
  v.remount();
  bool ok = false;
  Bytes back = test::get_file(v.dev, "/f", &ok);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(std::equal(data.begin(), data.begin() + 16384, back.begin()));
  EXPECT_TRUE(std::all_of(back.begin() + 16384, back.end(), [](std::uint8_t b) { return b == 0; }));
  // A payload cut off by the stream end fails the load.
  o = minifs_FindObjectByName(v.dev, "/f");
  // This keeps the complete second header and 8 bytes of its payload. The offsets taken before the
  // first cut still hold, because the records in front of it were not moved.
  o->fileSize = static_cast<std::uint32_t>(recs[1].at + 20);
  o->dirty = 1;
  ASSERT_EQ(minifs_FlushObject(o), 1);
  v.remount();
  minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
  std::uint8_t b[4];
  // The read asks for bytes of the first block, whose record is intact, and still fails: one bad
  // record spoils the load of the whole file.
  EXPECT_EQ(minifs_read(h, b, 4, 0), -1);
  minifs_close(h);
}

TEST(MinifsFile, DamagedRecordsFailTheLoad) {
  // A single byte to overwrite in the first record, which starts at stream offset 0, so `at` is
  // also the offset within its header. The value has to differ from the byte stored there, or
  // nothing is damaged.
  struct Damage {
    const char* name;
    std::size_t at;
    std::uint8_t value;
    const char* message;
  };
  // Offsets follow the header layout: CRC at 4 to 7, payload length at 8 and 9 with the low byte
  // first, check byte at 10. Writing 0x40 to the high length byte gives at least 0x4000 = 16384,
  // over the limit of 8192.
  const Damage damages[] = {
      {"check byte", 10, 0x00, ""},
      {"length over 8192", 9, 0x40, ""},
      {"crc", 4, 0x00, "warning: Block CRC error"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    Volume v(8 * 65536);
    ASSERT_EQ(test::put_file(v.dev, "/f", test::text(5000, 1)), 5000);
    minifs_Object* o = minifs_FindObjectByName(v.dev, "/f");
    Bytes s = stream_of(v.dev, "/f");
    s[d.at] = d.value;
    // The stream goes back with the same length, so just the one byte differs, and the remount
    // then forces the load to read it from the volume.
    ASSERT_EQ(minifs_WriteDataToObject(o, s.data(), 0, static_cast<int>(s.size())), static_cast<int>(s.size()));
    ASSERT_EQ(minifs_FlushObject(o), 1);
    v.remount();
    test::CapturedConsole con;
    minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
    std::uint8_t b[4];
    EXPECT_EQ(minifs_read(h, b, 4, 0), -1);
    minifs_close(h);
    EXPECT_NE(con.out().find(d.message), std::string::npos);
  }
}

// A load that fails on a later record keeps nothing of the earlier ones: every read on
// the handle fails, not only the first, and the file says why.
TEST(MinifsFile, AFailedLoadKeepsFailing) {
  Volume v(16 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/f", test::text(3 * 8192, 3)), 3 * 8192);
  minifs_Object* o = minifs_FindObjectByName(v.dev, "/f");
  Bytes s = stream_of(v.dev, "/f");
  auto recs = records_of(s, 3);
  ASSERT_EQ(recs.size(), 3u);
  s[recs[2].at + 12] ^= 0xFF;  // the third block's payload
  const int n = static_cast<int>(s.size());
  ASSERT_EQ(minifs_WriteDataToObject(o, s.data(), 0, n), n);
  ASSERT_EQ(minifs_FlushObject(o), 1);
  v.remount();
  test::CapturedConsole con;
  minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
  ASSERT_TRUE(h);
  std::uint8_t b[16];
  EXPECT_EQ(minifs_read(h, b, sizeof b, 0), -1);
  EXPECT_EQ(minifs_read(h, b, sizeof b, 0), -1);
  EXPECT_EQ(minifs_write(h, b, sizeof b, 0), -1);
  EXPECT_EQ(h->blockCount, 0u);
  EXPECT_EQ(minifs_unreadable(h), "is damaged: a content block fails its CRC-32 check");
  EXPECT_FALSE(minifs_readable(h));
  EXPECT_NE(con.err().find("error: minifs file /f is damaged: a content block fails its CRC-32 "
                           "check\n"),
            std::string::npos);
  minifs_close(h);
}

// A second reading of the record stream, written from the format alone: the content
// of `raw` bytes, or nothing when the load must fail.
std::optional<Bytes> decode_stream(const Bytes& stream, std::uint32_t raw) {
  // Rounds up to whole blocks, so raw = 8193 gives 2, and stops at 1024 blocks, the 8 MiB limit.
  const std::uint32_t blocks = std::min<std::uint32_t>((raw + 8191) / 8192, 1024);
  // Starting from zeros means that holes, missing records and short payloads need no filling
  // later.
  Bytes out(static_cast<std::size_t>(blocks) * 8192, 0);
  std::size_t pos = 0;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    if (pos + 12 > stream.size()) {  // a header the stream does not hold: a zero block
      pos = stream.size();
      continue;
    }
    const std::uint8_t* h = stream.data() + pos;
    pos += 12;
    // Any other magic is a hole: just its 12 bytes are consumed and the block stays zero.
    if (load_le32(h) != 0xABCD) continue;
    const std::uint16_t size = load_le16(h + 8);
    // The check byte is the XOR of the two length bytes: for 5000 = 0x1388 it is 0x88 ^ 0x13 =
    // 0x9B. The length is tested against the stream before the payload is touched, so the CRC and
    // the copy stay in bounds.
    if (size > 8192 || h[10] != ((size & 0xFF) ^ (size >> 8)) || pos + size > stream.size())
      return std::nullopt;
    const std::uint8_t* payload = stream.data() + pos;
    pos += size;
    if (::crc32(0, payload, size) != load_le32(h + 4)) return std::nullopt;
    std::uint8_t* block = out.data() + static_cast<std::size_t>(i) * 8192;
    // On input this is the room in the block, so data inflating to more than 8192 bytes makes
    // uncompress fail instead of running into the next block.
    uLongf len = 8192;
    // The comma expression makes the raw branch yield false after copying, so only a failed
    // inflate counts as an error. Flag values other than 1 are taken as raw.
    if (h[11] == 1 ? ::uncompress(block, &len, payload, size) != Z_OK : (std::memcpy(block, payload, size), false))
      return std::nullopt;
  }
  out.resize(std::min<std::size_t>(raw, out.size()));
  return out;
}

// Files made by hand as another writer might: records compressed at any level or raw,
// short raw payloads and short inflated blocks, holes, damaged records, streams shorter
// or longer than the content calls for, missing chunks, chunks in any page order. Each
// reads as the format says, and takes a partial rewrite and truncation through a remount.
TEST(MinifsFile, HandMadeStreams) {
  std::mt19937 rng(4242);
  // Gives 0 to n - 1. It divides by n, so n must not be 0; the conditions around later calls keep
  // empty streams and sizes away from it.
  auto R = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  int rewritten = 0, refused = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    Bytes stream;
    const std::uint32_t nrec = R(6);
    for (std::uint32_t i = 0; i < nrec; ++i) {
      // Of six kinds, 0 is a hole, 1 to 3 try compression, and 4 and 5 stay raw.
      const std::uint32_t kind = R(6);
      if (kind == 0) {
        stream.insert(stream.end(), 12, 0);
        continue;
      }
      Bytes block = R(2) ? test::text(8192, R(100000)) : test::pattern(8192, R(100000));
      // A third of the blocks are shorter than 8192 bytes, possibly empty; the reader has to fill
      // the rest with zeros.
      if (R(3) == 0) block.resize(R(8192));
      Bytes payload = block;
      std::uint8_t compressed = 0;
      if (kind <= 3) {
        uLongf len = compressBound(static_cast<uLong>(block.size()));
        Bytes z(len);
        compress2(z.data(), &len, block.data(), static_cast<uLong>(block.size()), static_cast<int>(R(10)));
        z.resize(len);
        // Level 0 and random data can make the output larger than the input. A payload over 8192
        // bytes would break the format, so such a block stays raw with its flag at 0.
        if (z.size() <= 8192) {
          payload = z;
          compressed = 1;
        }
      }
      block_info bi;
      bi.magic = kBlockMagic;
      bi.crc = static_cast<std::uint32_t>(::crc32(0, payload.data(), static_cast<uInt>(payload.size())));
      bi.comprSize = static_cast<std::uint16_t>(payload.size());
      bi.sizeLow = block_info::check_byte(bi.comprSize);
      bi.is_compress = compressed;
      // Damage is put in after the correct values are computed, each kind in about one record of
      // 15, so a round can have none, one or both.
      if (R(15) == 0) bi.crc ^= 1;
      if (R(15) == 0) bi.sizeLow ^= 1;
      std::uint8_t hdr[12];
      bi.encode(hdr);
      stream.insert(stream.end(), hdr, hdr + 12);
      stream.insert(stream.end(), payload.begin(), payload.end());
    }
    auto objectSize = static_cast<std::uint32_t>(stream.size());
    // In about a quarter of the rounds the header claims a shorter stream than was built, which
    // can cut a record at any byte.
    if (R(4) == 0 && objectSize) objectSize = R(objectSize);
    // One round in three takes a length unrelated to the records. The others take one that needs
    // exactly nrec blocks: for 3 records, 16385 to 24576.
    const std::uint32_t raw = R(3) == 0 ? R(60000) : nrec * 8192 - (nrec ? R(8192) : 0);
    std::vector<std::pair<Bytes, minifs_PageTags>> pages;
    pages.emplace_back(test::header_bytes("f", MINIFS_OBJECT_TYPE_FILE, 1, objectSize, raw),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 2));
    // Chunk 0 is the header page, so data chunks count from 1 and hold 500 bytes each, the last
    // one possibly fewer.
    for (std::size_t off = 0, c = 1; off < stream.size(); off += 500, ++c) {
      if (R(20) == 0) continue;  // a chunk without page reads as zeros
      Bytes d(stream.begin() + static_cast<std::ptrdiff_t>(off),
              stream.begin() + static_cast<std::ptrdiff_t>(std::min(off + 500, stream.size())));
      pages.emplace_back(d, minifs_PageTags::chunk(static_cast<std::uint32_t>(c), 1,
                                                   static_cast<std::uint32_t>(d.size()), 2));
    }
    // With the order mixed, the mount has to place chunks by their tags, not by their position.
    std::shuffle(pages.begin(), pages.end(), rng);
    // Bytes of 0xFF are the erased state of flash, so pages that are not written look unused.
    Bytes buf(8 * 65536, 0xFF);
    for (std::size_t i = 0; i < pages.size(); ++i)
      test::write_raw_page(buf, static_cast<int>(i) + 1, pages[i].first, pages[i].second);
    test::CapturedConsole quiet;
    Volume v(std::move(buf));
    ASSERT_TRUE(v.dev);
    // The stream as the pages hold it (missing chunks as zeros), read the second way.
    std::set<std::uint32_t> present;
    // Chunk 0 gets into the set too but does no harm, as the lookup below starts at 1: stream
    // offset 499 belongs to chunk 1 and 500 to chunk 2.
    for (const auto& pg : pages) present.insert(pg.second.chunkId());
    Bytes held(objectSize);
    for (std::uint32_t at = 0; at < objectSize; ++at)
      held[at] = present.count(at / 500 + 1) ? stream[at] : 0;
    const std::optional<Bytes> want = decode_stream(held, raw);
    minifs_Handle* h = minifs_open(v.dev, "/f", kOpenReadWrite, 0664);
    ASSERT_TRUE(h);
    Bytes got(raw);
    const int r = raw ? minifs_read(h, got.data(), raw, 0) : 0;
    // A refusal implies raw > 0, since with no blocks the second reading has nothing to reject.
    // The -1 therefore comes from a real read and not from the shortcut above.
    if (!want) {
      EXPECT_EQ(r, -1);
      minifs_close(h);
      ++refused;
      continue;
    }
    ASSERT_EQ(r, static_cast<int>(want->size()));
    got.resize(want->size());
    EXPECT_TRUE(got == *want);
    if (!raw) {
      minifs_close(h);
      continue;
    }
    Bytes model = *want;
    // Up to 9000 bytes from any offset inside the content can touch three blocks and run past the
    // old end, so overwriting and growing are both covered.
    Bytes patch = test::pattern(1 + R(9000), R(1000));
    const std::uint32_t at = R(raw);
    ASSERT_EQ(minifs_write(h, patch.data(), static_cast<std::uint32_t>(patch.size()), at),
              static_cast<int>(patch.size()));
    model.resize(std::max<std::size_t>(model.size(), at + patch.size()), 0);
    std::copy(patch.begin(), patch.end(), model.begin() + at);
    if (R(2)) {
      // The new length is below the current one, so the model may simply be cut; a larger size
      // would leave the file as it is.
      const std::uint32_t t = R(static_cast<std::uint32_t>(model.size()));
      ASSERT_EQ(minifs_truncate(h, t), 0);
      model.resize(t);
    }
    ASSERT_EQ(minifs_sync(h), 0);
    minifs_close(h);
    v.remount();
    bool ok = false;
    EXPECT_TRUE(test::get_file(v.dev, "/f", &ok) == model);
    EXPECT_TRUE(ok);
    ++rewritten;
  }
  // Guards against a generator that drifts to one outcome and leaves the other path untested.
  // Rounds with raw = 0 count towards neither number.
  EXPECT_GT(rewritten, 30);
  EXPECT_GT(refused, 30);
}

TEST(MinifsFile, ImageBetweenTheTwoHeaderWritesDropsTheFile) {
  Volume v(8 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/stay", test::text(100, 1)), 100);
  ASSERT_EQ(test::put_file(v.dev, "/f", test::text(100, 2)), 100);
  minifs_Object* f = minifs_FindObjectByName(v.dev, "/f");
  ASSERT_GT(minifs_UpdateObjectHeader(f, nullptr, -1), 0);  // the sync's first write
  test::CapturedConsole con;
  // Mounts a copy of the bytes as they are after the first header write, as if power had failed
  // there, and leaves the first volume alone. The capture is set up before it because the message
  // appears during this mount.
  Volume snapshot(v.buf);
  EXPECT_NE(con.out().find("----------------------less file :f\n"), std::string::npos);
  EXPECT_FALSE(minifs_FindObjectByName(snapshot.dev, "/f"));
  EXPECT_EQ(test::get_file(snapshot.dev, "/stay"), test::text(100, 1));
}

TEST(MinifsFile, FullVolumeSyncFailsAndTheFileIsNotKept) {
  test::CapturedConsole con;
  Volume v(3 * 65536);
  // 200000 bytes are more than the 3 * 65536 = 196608 of the whole volume, even before headers.
  // Random data matters here, since text could compress enough to fit.
  Bytes big = test::pattern(200000, 1);  // raw records: more than the volume holds
  EXPECT_EQ(test::put_file(v.dev, "/big", big), -1);
  // The failed file is checked after a remount, so what counts is what the volume holds and not
  // what is left in memory.
  v.remount();
  EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/big"));
  // The space comes back: a small file fits afterwards.
  EXPECT_EQ(test::put_file(v.dev, "/small", test::text(1000, 1)), 1000);
  EXPECT_NE(con.out().find("----------------------less file :big\n"), std::string::npos);
}

}  // namespace
}  // namespace romsmith::minifs
