// The block decoders: LZMA "alone" streams with and without an end marker, sizes that do
// not fit, and damaged streams.
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>

#include <vector>

#include "squashfs/codec.h"

namespace romsmith::squashfs::codec {
namespace {

std::vector<std::uint8_t> sample() {
  std::vector<std::uint8_t> v(20000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 5));
  return v;
}

// An LZMA "alone" stream: liblzma writes the header with an unknown length and an end
// marker; the reader's form carries the real length, with or without the marker.
std::vector<std::uint8_t> lzma_alone(const std::vector<std::uint8_t>& in, bool keep_marker) {
  lzma_options_lzma opt;
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 65536;
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_alone_encoder(&s, &opt), LZMA_OK);
  std::vector<std::uint8_t> out(in.size() + 1024);
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  EXPECT_EQ(lzma_code(&s, LZMA_FINISH), LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  for (int i = 0; i < 8; ++i) out[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(in.size()) >> (8 * i));
  if (!keep_marker) out.resize(out.size() - 5);  // the marker takes the stream's last bytes
  return out;
}

TEST(SquashfsCodec, DecodesLzmaAloneWithOrWithoutEndMarker) {
  std::vector<std::uint8_t> in = sample();
  for (bool marker : {true, false}) {
    SCOPED_TRACE(marker ? "with marker" : "without marker");
    std::vector<std::uint8_t> coded = lzma_alone(in, marker);
    ASSERT_EQ(coded[0], 0x5D);
    std::vector<std::uint8_t> out(in.size());
    Decoded d = lzma_alone_decode(ByteView(coded), out.data(), out.size());
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.size, in.size());
    EXPECT_EQ(out, in);
    // Too little room: refused before anything is written past it.
    std::vector<std::uint8_t> small(in.size() - 1);
    EXPECT_FALSE(lzma_alone_decode(ByteView(coded), small.data(), small.size()).ok);
    // Cut short: the declared length is never reached.
    std::vector<std::uint8_t> cut(coded.begin(), coded.begin() + static_cast<std::ptrdiff_t>(coded.size() / 2));
    EXPECT_FALSE(lzma_alone_decode(ByteView(cut), out.data(), out.size()).ok);
  }
  LzmaHeader h;
  std::vector<std::uint8_t> coded = lzma_alone(in, false);
  ASSERT_TRUE(parse_lzma_header(ByteView(coded), &h));
  EXPECT_EQ(h.lc, 3);
  EXPECT_EQ(h.lp, 0);
  EXPECT_EQ(h.pb, 2);
  EXPECT_EQ(lzma_probability_bytes(h), 31960u);
  h.lc = 4;
  EXPECT_EQ(lzma_probability_bytes(h), (1846u + 0x300u * 16) * 4);
}

TEST(SquashfsCodec, ZlibAndXzRespectTheirCapacity) {
  std::vector<std::uint8_t> in = sample();
  std::vector<std::uint8_t> z(compressBound(static_cast<uLong>(in.size())));
  uLongf zlen = static_cast<uLongf>(z.size());
  ASSERT_EQ(compress2(z.data(), &zlen, in.data(), static_cast<uLong>(in.size()), 9), Z_OK);
  z.resize(zlen);
  std::vector<std::uint8_t> x(in.size() + 1024);
  std::size_t xlen = 0;
  ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), x.data(), &xlen,
                                    x.size()),
            LZMA_OK);
  x.resize(xlen);
  std::vector<std::uint8_t> out(in.size());
  Decoded dz = zlib_decode(ByteView(z), out.data(), out.size());
  ASSERT_TRUE(dz.ok);
  EXPECT_EQ(out, in);
  Decoded dx = xz_decode(ByteView(x), out.data(), out.size());
  ASSERT_TRUE(dx.ok);
  EXPECT_EQ(dx.size, in.size());
  EXPECT_FALSE(zlib_decode(ByteView(z), out.data(), out.size() - 1).ok);
  EXPECT_FALSE(xz_decode(ByteView(x), out.data(), out.size() - 1).ok);
  z[z.size() / 2] ^= 0x40;
  x[x.size() / 2] ^= 0x40;
  EXPECT_FALSE(zlib_decode(ByteView(z), out.data(), out.size()).ok);
  EXPECT_FALSE(xz_decode(ByteView(x), out.data(), out.size()).ok);
}

}  // namespace
}  // namespace romsmith::squashfs::codec
