// The block decoders: LZMA "alone" streams with and without an end marker, sizes that do
// not fit, and damaged streams of every library.
#include <gtest/gtest.h>
#include <lz4.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

// Under AddressSanitizer a malloc hook sees how much the decoder asks for.
#if defined(__SANITIZE_ADDRESS__)
#define ROMSMITH_MALLOC_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ROMSMITH_MALLOC_HOOKS 1
#endif
#endif
#if ROMSMITH_MALLOC_HOOKS
// Declared here: not every compiler ships <sanitizer/allocator_interface.h>.
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, std::size_t), void (*free_hook)(const volatile void*));
#endif

namespace romsmith::codec {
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

#if ROMSMITH_MALLOC_HOOKS
std::atomic<std::size_t> g_largest_malloc{0};
void note_malloc(const volatile void*, std::size_t n) {
  std::size_t seen = g_largest_malloc.load();
  while (n > seen && !g_largest_malloc.compare_exchange_weak(seen, n)) {
  }
}
void note_free(const volatile void*) {}
#endif

TEST(SquashfsCodec, ShortBlockNamingAHugeDictionaryAllocatesLittle) {
  // A block under the 4 KiB minimum window whose header asks for a 3.5 GiB dictionary.
  std::vector<std::uint8_t> in = sample();
  in.resize(1000);
  std::vector<std::uint8_t> coded = lzma_alone(in, false);
  store_le32(coded.data() + 1, 0xE0000000u);
#if ROMSMITH_MALLOC_HOOKS
  static const bool hooked = __sanitizer_install_malloc_and_free_hooks(note_malloc, note_free) != 0;
  ASSERT_TRUE(hooked);
  g_largest_malloc = 0;
#endif
  std::vector<std::uint8_t> out(in.size());
  Decoded d = lzma_alone_decode(ByteView(coded), out.data(), out.size());
  ASSERT_TRUE(d.ok) << d.text;
  EXPECT_EQ(out, in);
#if ROMSMITH_MALLOC_HOOKS
  EXPECT_LT(g_largest_malloc.load(), std::size_t{1} << 20);
#else
  GTEST_SKIP() << "allocation sizes are only seen under AddressSanitizer";
#endif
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

// Blocks made by each library itself: decoded whole, refused one byte short of room,
// and refused cut or damaged, never written past the room given.
TEST(SquashfsCodec, LzoLz4AndZstdRespectTheirCapacity) {
  const std::vector<std::uint8_t> in = sample();
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  std::vector<std::uint8_t> lzo(in.size() + in.size() / 16 + 67);
  std::vector<std::uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint lzo_len = 0;
  ASSERT_EQ(lzo1x_1_compress(in.data(), in.size(), lzo.data(), &lzo_len, work.data()), LZO_E_OK);
  lzo.resize(lzo_len);
  std::vector<std::uint8_t> lz4(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
  lz4.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                                                           reinterpret_cast<char*>(lz4.data()),
                                                           static_cast<int>(in.size()), static_cast<int>(lz4.size()))));
  std::vector<std::uint8_t> zstd(ZSTD_compressBound(in.size()));
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), in.data(), in.size(), 15));
  const struct {
    const char* name;
    Decoder decode;
    std::vector<std::uint8_t> block;
  } cases[] = {{"lzo", lzo_decode, lzo}, {"lz4", lz4_decode, lz4}, {"zstd", zstd_decode, zstd}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(in.size() + 16, 0xAA);
    Decoded d = c.decode(ByteView(c.block), out.data(), in.size());
    ASSERT_TRUE(d.ok) << d.text;
    EXPECT_EQ(d.size, in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[in.size()], 0xAA);
    std::fill(out.begin(), out.end(), 0xAA);
    EXPECT_FALSE(c.decode(ByteView(c.block), out.data(), in.size() - 1).ok);
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(in.size() - 1), out.end(),
                            [](std::uint8_t b) { return b == 0xAA; }));
    EXPECT_FALSE(c.decode(ByteView(c.block.data(), c.block.size() / 2), out.data(), in.size()).ok);
    EXPECT_FALSE(c.decode(ByteView(), out.data(), in.size()).ok);
  }
}

}  // namespace
}  // namespace romsmith::codec
