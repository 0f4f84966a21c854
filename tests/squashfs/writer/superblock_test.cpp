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

// Reads the superblock of fixture `name` with `read` and expects `encode` to give its
// first `size` bytes back.
template <typename SuperBlock, typename Read, typename Encode>
void expect_twins(const char* name, std::size_t size, Read read, Encode encode) {
  SCOPED_TRACE(name);
  std::vector<std::uint8_t> image = test::read_bytes(test::fixture(name));
  SuperBlock sb;
  ASSERT_TRUE(read(ByteView(image.data(), image.size()), &sb));
  std::vector<std::uint8_t> want(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(size));
  EXPECT_EQ(encode(sb), want);
}

TEST(SuperBlock, EncodeTwinsRead) {
  for (const char* name : {"squashfs4/v4_default.sqsh", "squashfs4/v4_b4096.sqsh",
                           "squashfs4/v4_bcj_x86.sqsh", "squashfs4/v4_uncompressed.sqsh"})
    expect_twins<v4::squashfs_super_block>(name, v4::kSuperBlockSize, v4::read_super_block,
                                           v4::encode_super_block);
  for (const char* name : {"squashfs3/v3_zlib.sqsh", "squashfs3/v3_alwaysfrag.sqsh",
                           "squashfs3/v3_checkdata.sqsh"})
    expect_twins<v3::squashfs_super_block>(name, v3::kSuperBlockSize, v3::read_super_block,
                                           v3::encode_super_block);
}

}  // namespace
}  // namespace romsmith::squashfs
