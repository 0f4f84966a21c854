// The release information block in an image's first partition.
#include <cstring>

#include "build_support.h"
#include "common/bytes.h"
#include "common/checksum.h"
#include "flash/build/release.h"

namespace romsmith::test {
namespace {

using Release = BuildTest;

// Block of the first partition of `img`, whose main area is 0x10000 bytes.
std::vector<std::uint8_t> block(::flash* img) {
  // The block sits 512 bytes before the end of the partition, at 0xFE00, and fills the first half
  // of that space.
  return slice(*img->list[0].buf, 0x10000 - 512, 256);
}

// The expected block: a fixed little-endian word, 248 bytes of zero-padded string from offset 4,
// and at 252 the CRC-32 of those 248 bytes. The padding is part of the checksum, so leftovers of
// an older string would change it.
std::vector<std::uint8_t> stamped(const std::string& s) {
  std::vector<std::uint8_t> b(256, 0);
  store_le32(b.data(), 0x12345678);
  std::memcpy(b.data() + 4, s.data(), s.size());
  store_le32(b.data() + 252, crc32(b.data() + 4, 248));
  return b;
}

TEST_F(Release, StampsClearsAndCutsLongStrings) {
  // A boot partition whose last kilobyte is erased flash, where the block goes.
  std::vector<std::uint8_t> a = pattern(0x10000, 3);
  // A stamp is accepted only over erased bytes or an existing block. Without this fill the pattern
  // would make the first case fail.
  std::fill(a.end() - 1024, a.end(), 0xFF);
  data("a", a);
  auto img = load(conf("A a false RAW ro 0 1 0 0x10000 0\nB NULL false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  const std::vector<std::uint8_t> before = *img->list[0].buf;

  struct Case {
    const char* name;
    std::string str;
    std::string stored;
    std::string warning;
  };
  // The final "z" is the character that must be lost. 248 characters and the null make the 249 in
  // the warning, and 247 characters remain.
  const std::string s247(247, 'x'), s248 = std::string(247, 'y') + "z";
  // The cases share one image and depend on their order: each stamp overwrites the previous block.
  // "v2" follows a string of 247 characters, so any byte not cleared would show.
  const Case cases[] = {
      {"empty string", "", "", ""},
      {"247 characters fit", s247, s247, ""},
      {"248 characters are cut", s248, std::string(247, 'y'),
       "warning: string_len(include null byte)=249 > relase_info_str_size=248\n"},
      {"a shorter second stamp leaves zeros", "v2", "v2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedConsole console;
    ASSERT_TRUE(flash::flash_add_release(img.get(), 1, c.str.c_str()).is_ok());
    EXPECT_EQ(console.out(), c.warning);
    EXPECT_EQ(block(img.get()), stamped(c.stored));
  }
  ASSERT_TRUE(flash::flash_add_release(img.get(), 0, "ignored").is_ok());
  std::vector<std::uint8_t> expect = before;
  // Flag 0 ignores the string and leaves 256 zeros, not erased 0xFF bytes.
  std::memset(expect.data() + 0x10000 - 512, 0, 256);
  EXPECT_EQ(*img->list[0].buf, expect);  // nothing else touched
}

TEST_F(Release, RefusesFirstPartitionsThatCannotHoldTheBlock) {
  auto img = load(conf("zlibmode true\nA NULL false RAW ro 0 1 0 0x10000 0\n"
                       "B NULL false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  {
    CapturedConsole console;  // no data in memory (zlib mode keeps no empty buffers)
    EXPECT_TRUE(flash::flash_add_release(img.get(), 1, "r").is_failed());
    EXPECT_NE(console.out().find("error: first partition A"), std::string::npos);
  }
  // Supplies the missing buffer, erased, so that from here on the partition size alone decides the
  // result.
  img->list[0].buf.emplace(0x10000, 0xFF);
  img->list[0].info->partition_size = 511;
  {
    CapturedConsole console;
    EXPECT_TRUE(flash::flash_add_release(img.get(), 1, "r").is_failed());
    EXPECT_EQ(*img->list[0].buf, std::vector<std::uint8_t>(0x10000, 0xFF));
  }
  img->list[0].info->partition_size = 512;  // the smallest that holds it
  ASSERT_TRUE(flash::flash_add_release(img.get(), 1, "r").is_ok());
  // With a size of 512 the block's offset, size minus 512, becomes 0. At 511 it would be negative.
  EXPECT_EQ(slice(*img->list[0].buf, 0, 256), stamped("r"));
  // The size would now put the block at 0x1FE00, but the buffer ends at 0x10000.
  img->list[0].info->partition_size = 0x20000;  // beyond the bytes held
  CapturedConsole console;
  EXPECT_TRUE(flash::flash_add_release(img.get(), 1, "r").is_failed());
  ::flash empty;
  EXPECT_TRUE(flash::flash_add_release(&empty, 1, "r").is_failed());
}

TEST_F(Release, GoesOnlyOverErasedBytesOrAReleaseBlock) {
  auto img = load(conf("A NULL false RAW ro 0 1 0 0x10000 0\nB NULL false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  std::vector<std::uint8_t> damaged_crc = stamped("r1");
  // One flipped bit in the stored checksum, while the leading word and the string stay valid. The
  // leading word alone must not be enough to count as a release block.
  damaged_crc[252] ^= 1;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> place;  // the 256 bytes where the block goes
    bool stamps;
  };
  const Case cases[] = {
      {"erased flash", std::vector<std::uint8_t>(256, 0xFF), true},
      {"a cleared block", std::vector<std::uint8_t>(256, 0), true},
      {"a stamped block", stamped("old release"), true},
      {"boot loader code", pattern(256, 7), false},
      {"erased but for one byte", [] {
         std::vector<std::uint8_t> v(256, 0xFF);
         // A single programmed byte in the middle, which a test of just the first bytes would
         // miss.
         v[200] = 0x00;
         return v;
       }(), false},
      {"a block whose CRC-32 does not match", damaged_crc, false},
  };
  // Clearing follows the same rule as stamping: it must not zero boot code either.
  for (unsigned flag : {1u, 0u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (flag ? " (release)" : " (unrelease)"));
      // Rebuilt in each round, since an accepted case changes the buffer. The pattern around the
      // place also shows a write that goes astray.
      std::vector<std::uint8_t> before = pattern(0x10000, 4);
      std::copy(c.place.begin(), c.place.end(), before.begin() + 0x10000 - 512);
      *img->list[0].buf = before;
      CapturedConsole console;
      Status st = flash::flash_add_release(img.get(), flag, "r2");
      EXPECT_EQ(st.is_ok(), c.stamps);
      if (c.stamps) {
        // Both flags accept the same places but leave different bytes: a new block for 1, zeros
        // for 0.
        EXPECT_EQ(block(img.get()), flag ? stamped("r2") : std::vector<std::uint8_t>(256, 0));
        continue;
      }
      EXPECT_EQ(*img->list[0].buf, before);
      EXPECT_EQ(console.err(),
                "error: the release information goes at offset 0xfe00 of partition A (0xfe00 in "
                "the image), where the bytes are neither erased (0xFF) nor a release block; "
                "nothing written\n");
    }
  }
}

}  // namespace
}  // namespace romsmith::test
