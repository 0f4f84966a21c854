// MD5 against the RFC 1321 test suite, in one piece and in odd chunks.
#include "common/md5.h"

#include <string>

#include <gtest/gtest.h>

namespace romsmith {
namespace {

// Writes the high half of each byte first, so 0xd4 becomes "d4" as in the digests below.
std::string hex(const std::array<std::uint8_t, 16>& d) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

TEST(Md5, MatchesTheRfcSuite) {
  struct Case {
    const char* in;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::string in(c.in);
    EXPECT_EQ(hex(md5(in.data(), in.size())), c.digest);
    Md5 m;
    // The comma expression advances at by the old step before step grows, so the pieces are 1, 3,
    // 7, 15 and 31 bytes, starting at 0, 1, 4, 11 and 26. The 80-byte input ends with 23 bytes
    // from 57, a piece that crosses MD5's 64-byte block boundary. Empty input gets no update at
    // all.
    for (std::size_t at = 0, step = 1; at < in.size(); at += step, step = step * 2 + 1)
      m.update(in.data() + at, std::min(step, in.size() - at));
    EXPECT_EQ(hex(m.finish()), c.digest);
  }
}

}  // namespace
}  // namespace romsmith
