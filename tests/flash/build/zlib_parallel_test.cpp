// The chunked zlib compressor: one uncompress() call gives the input back, the bytes
// do not depend on the thread count, and the stream stays within 0.3% of compress2's.
#include "flash/build/zlib_parallel.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace romsmith::test {
namespace {

using flash::kZlibChunk;
using flash::zlib_compress_chunked;

// Text with long-range repetition (matches that cross chunk boundaries), then some
// noise so that the Huffman tables differ from block to block.
std::vector<std::uint8_t> firmware_like(std::size_t n, unsigned seed) {
  static const char* words[] = {"tuner",  "channel=", "0x1f40", "<item id=", "/usr/lib/",
                                "enable", "service",  "\n",     "pmt_pid ",  "libc.so.6"};
  // The sequence of mt19937 is fixed by the C++ standard, so one seed gives the same draws on each
  // run, and a failure can be repeated.
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    if (rng() % 16 == 0) {
      for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::uint8_t>(rng()));
    } else {
      std::string w = words[rng() % 10];
      out.insert(out.end(), w.begin(), w.end());
    }
  }
  // The loop adds whole words or eight noise bytes at a time and can pass n by up to eight bytes;
  // the cut makes the size exact, which the chunk-edge inputs need.
  out.resize(n);
  return out;
}

std::vector<std::uint8_t> inflate_once(const std::vector<std::uint8_t>& z, std::size_t n) {
  // The spare byte lets a stream that decodes to n + 1 bytes show up as a longer result, and gives
  // uncompress() a real buffer when n is 0.
  std::vector<std::uint8_t> plain(n + 1);
  uLongf len = plain.size();
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // vector cannot do.
  EXPECT_EQ(uncompress(plain.data(), &len, z.data(), z.size()), Z_OK);
  plain.resize(len);
  return plain;
}

std::vector<std::uint8_t> compress_once(const std::vector<std::uint8_t>& in, int level) {
  // compressBound() is the worst case for compress2(), so the call cannot run out of room even on
  // noise.
  uLongf len = compressBound(in.size());
  std::vector<std::uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, in.data(), in.size(), level), Z_OK);
  out.resize(len);
  return out;
}

TEST(ZlibChunked, OneUncompressGivesEveryInputBack) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> noise(3 * kZlibChunk + 77);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  // Sizes around the chunk edge: nothing, one byte, exactly one chunk, one byte more, several
  // chunks with a partial last one, and random bytes that deflate cannot shrink.
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {},
      {0x42},
      std::vector<std::uint8_t>(kZlibChunk, 0xFF),
      firmware_like(kZlibChunk + 1, 1),
      firmware_like(5 * kZlibChunk + 12345, 2),
      noise,
  };
  // The views only borrow the bytes, so inputs must stay alive and unchanged through all three
  // levels.
  std::vector<ByteView> views(inputs.begin(), inputs.end());
  for (int level : {1, 6, 9}) {
    std::vector<flash::ZlibStream> z = zlib_compress_chunked(views, level, 4);
    ASSERT_EQ(z.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      SCOPED_TRACE("level " + std::to_string(level) + " input " + std::to_string(i));
      ASSERT_EQ(z[i].rc, Z_OK);
      EXPECT_EQ(inflate_once(z[i].bytes, inputs[i].size()), inputs[i]);
      // One chunk is one call's work: the very bytes of compress2.
      if (inputs[i].size() <= kZlibChunk) {
        EXPECT_EQ(z[i].bytes, compress_once(inputs[i], level));
      }
    }
  }
}

TEST(ZlibChunked, SameBytesForEveryThreadCountAndCloseToOneCall) {
  const std::vector<std::uint8_t> a = firmware_like(24 * kZlibChunk + 999, 3);
  const std::vector<std::uint8_t> b = firmware_like(3 * kZlibChunk, 4);
  const std::vector<ByteView> views = {a, b};
  // The one-thread run is the reference for the others. Since their bytes must equal it, inflating
  // this one stream below covers them too.
  const std::vector<flash::ZlibStream> one = zlib_compress_chunked(views, 9, 1);
  for (unsigned threads : {2u, 3u, 8u, 0u}) {
    SCOPED_TRACE(threads);
    std::vector<flash::ZlibStream> many = zlib_compress_chunked(views, 9, threads);
    ASSERT_EQ(many.size(), 2u);
    EXPECT_EQ(many[0].bytes, one[0].bytes);
    EXPECT_EQ(many[1].bytes, one[1].bytes);
  }
  EXPECT_EQ(inflate_once(one[0].bytes, a.size()), a);
  const double whole = static_cast<double>(compress_once(a, 9).size());
  // For example, if one call gives 1,000,000 bytes, the chunked stream may take 1,003,000 at most.
  EXPECT_LE(static_cast<double>(one[0].bytes.size()), whole * 1.003);
}

}  // namespace
}  // namespace romsmith::test
