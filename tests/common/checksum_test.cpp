// CRC-32 of a run of one byte against the CRC of the same bytes held in memory, and of
// long runs against zlib's one-pass sum.
#include "common/checksum.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace romsmith {
namespace {

TEST(Crc32Repeat, MatchesTheBytesItStandsFor) {
  const std::size_t lengths[] = {0, 1, 2, 3, 7, 255, 4096, 65537, (1u << 20) + 7};
  for (std::uint8_t byte : {std::uint8_t{0xFF}, std::uint8_t{0x00}, std::uint8_t{0x5A}})
    for (std::size_t n : lengths)
      for (std::uint32_t from : {0u, 0xDEADBEEFu}) {
        SCOPED_TRACE(testing::Message() << "byte " << int{byte} << " n " << n << " from " << from);
        const std::vector<std::uint8_t> run(n, byte);
        EXPECT_EQ(crc32_repeat(byte, n, from), crc32(run.data(), run.size(), from));
      }
}

TEST(Crc32Repeat, JoinsLikeTheBytesDo) {
  // Gigabyte runs cannot be held; they must still split anywhere into pieces that chain.
  const std::uint64_t n = (5ull << 30) + 12345;
  for (std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 32, n - 3})
    EXPECT_EQ(crc32_repeat(0xFF, n), crc32_repeat(0xFF, n - cut, crc32_repeat(0xFF, cut))) << cut;
  EXPECT_NE(crc32_repeat(0xFF, n), crc32_repeat(0xFF, n - 1));
}

}  // namespace
}  // namespace romsmith

namespace romsmith {
namespace {

// Long runs are summed in pieces on threads: the result is zlib's one-pass CRC for any
// length and starting value, pieces of unequal length included.
TEST(Crc32, LongRunsMatchTheOnePassSum) {
  std::vector<std::uint8_t> data((32u << 20) + 7);
  std::uint32_t x = 12345;
  for (std::uint8_t& b : data) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
  for (std::size_t n : {std::size_t{8} << 20, (std::size_t{8} << 20) - 1, (std::size_t{16} << 20) + 3,
                        data.size()}) {
    for (std::uint32_t from : {0u, 0xDEADBEEFu}) {
      uLong want = from;
      for (std::size_t at = 0; at < n; at += 1u << 20)
        want = ::crc32(want, data.data() + at, static_cast<uInt>(std::min<std::size_t>(1u << 20, n - at)));
      EXPECT_EQ(crc32(data.data(), n, from), static_cast<std::uint32_t>(want)) << n << " from " << from;
    }
  }
}

}  // namespace
}  // namespace romsmith
