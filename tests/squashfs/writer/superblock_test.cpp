// The superblock encoders against their decoders: every fixture's superblock read and
// encoded again gives its bytes back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "squashfs/v3/reader.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/reader.h"
#include "squashfs/v4/writer.h"
#include "support/test_support.h"

namespace romsmith::squashfs {
namespace {

TEST(SuperBlock, EncodeTwinsRead) {
  for (const char* name : {"squashfs4/v4_default.sqsh", "squashfs4/v4_b4096.sqsh",
                           "squashfs4/v4_bcj_x86.sqsh", "squashfs4/v4_uncompressed.sqsh"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> image = test::read_bytes(test::fixture(name));
    v4::squashfs_super_block sb;
    ASSERT_TRUE(v4::read_super_block(ByteView(image.data(), image.size()), &sb));
    std::vector<std::uint8_t> want(image.begin(), image.begin() + v4::kSuperBlockSize);
    EXPECT_EQ(v4::encode_super_block(sb), want);
  }
  for (const char* name : {"squashfs3/v3_zlib.sqsh", "squashfs3/v3_alwaysfrag.sqsh"}) {
    SCOPED_TRACE(name);
    std::vector<std::uint8_t> image = test::read_bytes(test::fixture(name));
    v3::squashfs_super_block sb;
    ASSERT_TRUE(v3::read_super_block(ByteView(image.data(), image.size()), &sb));
    std::vector<std::uint8_t> want(image.begin(), image.begin() + v3::kSuperBlockSize);
    EXPECT_EQ(v3::encode_super_block(sb), want);
  }
}

}  // namespace
}  // namespace romsmith::squashfs
