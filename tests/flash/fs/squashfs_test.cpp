// The rebuild operation of the SquashFS dispatch row, as saving calls it.
#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/clock.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "squashfs/tree.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

TEST(SquashfsRebuildRow, RebuildsTheEditedTreeOrKeepsTheContent) {
  test::InScratchDir here;
  clock::pin(1700000000);  // both builds below give the same bytes
  for (const char* name : {"squashfs4/v4_nofrag.sqsh", "squashfs3/v3_best.sqsh"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> image = test::read_bytes(test::fixture(name));
    partition_info info{};
    info.used_size = static_cast<std::uint32_t>(image.size());
    info.file_system_type = flash::kFsSquashfs;
    partition_data p;
    p.info = &info;
    p.buf = image;
    const flash::FsOps& ops = flash::squashfs_ops();
    ASSERT_NE(ops.rebuild, nullptr);

    // No tree (never loaded): nothing to rebuild, the partition keeps its bytes.
    auto none = ops.rebuild(p);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);

    ASSERT_TRUE(ops.load(p).is_ok());
    ASSERT_TRUE(p.fs);
    const std::uint8_t text[] = "added by the test";
    ASSERT_EQ(ops.write(p, "/added.txt", text, sizeof text, nullptr), 1);
    auto built = ops.rebuild(p);
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE(*built);
    EXPECT_EQ((*built)->size() % 4096, 0u);
    auto again = squashfs_load_memory(ByteView(**built));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::tree_lines((*again)->root_entry),
              test::tree_lines(p.fs.get<squashfs_data>()->root_entry));
    EXPECT_EQ(squashfs_find((*again)->root_entry, "/added.txt")->buf,
              std::vector<std::uint8_t>(text, text + sizeof text));

    // Saving puts the same bytes straight into the buffer: erased flash up to the
    // partition's size first, the image's padding zeros over it, the rest left alone.
    ASSERT_NE(ops.rebuild_in_place, nullptr);
    const std::size_t room = (*built)->size() + 8192;
    info.partition_size = static_cast<std::uint32_t>(room - 4096);
    p.buf = std::vector<std::uint8_t>(room, 0xAA);
    bool replaced = false;
    ASSERT_TRUE(ops.rebuild_in_place(p, false, &replaced).is_ok());
    ASSERT_TRUE(replaced);
    std::vector<std::uint8_t> want = **built;
    want.resize(room - 4096, 0xFF);
    want.resize(room, 0xAA);
    EXPECT_TRUE(*p.buf == want);
    EXPECT_EQ(info.used_size, (*built)->size());
    EXPECT_EQ(info.crc32, crc32((*built)->data(), (*built)->size()));

    // A partition too small for the new image keeps its bytes.
    info.partition_size = 4096;
    const std::vector<std::uint8_t> before = *p.buf;
    EXPECT_FALSE(ops.rebuild_in_place(p, false, &replaced).is_ok());
    EXPECT_FALSE(replaced);
    EXPECT_TRUE(*p.buf == before);
  }
  clock::unpin();
}

}  // namespace
}  // namespace romsmith::squashfs
