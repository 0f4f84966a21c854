// The builder's block compressors and metadata writer: results decode back to the
// input, incompressible blocks are stored, the XZ dictionary rules, and every compressor's
// encoders against its decoder.
#include <gtest/gtest.h>

#include <random>

#include "squashfs/writer/deflate.h"
#include "common/codec.h"
#include "squashfs/v4/compressor.h"
#include "support/test_support.h"

namespace romsmith::squashfs::writer {
namespace {

// The fixed seed makes each run produce the same bytes, and a small vocabulary of six words gives
// the repeats that every compressor can shrink. Shorter lengths are prefixes of longer ones, since
// the generator restarts on each call.
std::vector<std::uint8_t> text_block(std::size_t n) {
  std::vector<std::uint8_t> v;
  const char* words[] = {"tuner ", "channel ", "satellite ", "transponder ", "0x1f ", "\n"};
  std::mt19937 rng(7);
  while (v.size() < n) {
    const char* w = words[rng() % 6];
    v.insert(v.end(), w, w + std::strlen(w));
  }
  // The loop stops at or past n, so this cuts the last word to give exactly n bytes.
  v.resize(n);
  return v;
}

// Takes the low 8 bits of each generator output. With no repeats or skew to exploit, such a block
// should not shrink, which is how the tests reach the stored path.
std::vector<std::uint8_t> random_block(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(11);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// x86 code-like bytes: relative calls that the x86 filter turns into repeats.
std::vector<std::uint8_t> call_block(std::size_t n) {
  std::vector<std::uint8_t> v;
  std::mt19937 rng(3);
  while (v.size() + 5 <= n) {
    // One of 16 targets, 0x1000 to 0x13C0 in steps of 0x40. Few targets matter: once calls are
    // rewritten to absolute addresses, the same operands keep coming back.
    auto target = static_cast<std::uint32_t>(0x1000 + (rng() % 16) * 0x40);
    // The displacement counts from the end of the 5-byte call. At offset 0 with target 0x1000 it
    // is 0xFFB, stored as FB 0F 00 00; the same target from offset 5 gives 0xFF6, so unfiltered
    // operands differ. Targets behind the call wrap modulo 2^32, as the encoding expects.
    std::uint32_t rel = target - static_cast<std::uint32_t>(v.size() + 5);
    v.push_back(0xE8);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(rel >> (8 * i)));
  }
  // Pads the tail that is too short for another call: 65536 is 13107 calls and one byte, while
  // 30000 needs no padding.
  v.resize(n, 0x90);
  return v;
}

TEST(XzCodec, CompressesToOneStreamThatDecodesBackAndStoresWhatDoesNotShrink) {
  for (std::uint32_t mask : {0u, kBcjX86, kBcjAll}) {
    SCOPED_TRACE(mask);
    auto codec = make_xz_codec(131072, mask);
    std::vector<std::uint8_t> in = text_block(131072), out;
    // The result has two layers: ok() says that the codec ran without error, and the bool inside
    // says whether the block shrank. Not shrinking is a normal outcome, so the noise below expects
    // ok() with false.
    Result<bool> r = codec->compress(ByteView(in), out);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(*r);
    ASSERT_LT(out.size(), in.size());
    // The literal is split after \xFD because a hex escape would otherwise swallow the 7 that
    // follows. The explicit length of 8 is needed since the text contains zero bytes.
    EXPECT_EQ(std::memcmp(out.data(), "\xFD" "7zXZ\0\0\x01", 8), 0);  // CRC-32 check
    std::vector<std::uint8_t> back(in.size());
    codec::Decoded d = codec::xz_decode(ByteView(out), back.data(), back.size());
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.size, in.size());
    EXPECT_EQ(back, in);

    std::vector<std::uint8_t> noise = random_block(4096);
    r = codec->compress(ByteView(noise), out);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
}

TEST(XzCodec, KeepsTheSmallestChain) {
  std::vector<std::uint8_t> in = call_block(65536), plain, x86;
  ASSERT_TRUE(*make_xz_codec(65536, 0)->compress(ByteView(in), plain));
  // The filtered output must be strictly smaller than the plain one, so a codec that ignored the
  // mask would fail here. Decoding is given no mask, so the stream itself has to name the chain
  // that was kept.
  ASSERT_TRUE(*make_xz_codec(65536, kBcjX86 | kBcjArm)->compress(ByteView(in), x86));
  EXPECT_LT(x86.size(), plain.size());
  std::vector<std::uint8_t> back(in.size());
  ASSERT_TRUE(codec::xz_decode(ByteView(x86), back.data(), back.size()).ok);
  EXPECT_EQ(back, in);
}

TEST(XzCodec, DictionarySizeRules) {
  struct Case {
    std::uint32_t dict, block;
    const char* err;
  };
  // The limits are inclusive: a dictionary equal to the block and one of 8192 both pass. 81920 is
  // 2^16 + 2^14, whose two bits are not adjacent, so it fits neither storable form.
  const Case cases[] = {
      {131072, 131072, ""},
      {65536, 131072, ""},
      {98304, 131072, ""},  // 2^15 + 2^16
      {8192, 131072, ""},
      {262144, 131072, "xz: -Xdict-size is larger than block_size\n"},
      {4096, 131072, "xz: -Xdict-size should be 8192 bytes or larger\n"},
      {0, 131072, "xz: -Xdict-size should be 8192 bytes or larger\n"},
      {81920, 131072,
       "xz: -Xdict-size is an unsupported value, dict-size must be storable in xz header\n"
       "as either 2^n or as 2^n+2^(n+1).  Example dict-sizes are 75%, 50%, 37.5%, 25%,\n"
       "or 32K, 16K, 8K etc.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dict);
    // Created anew for each case, so that one case's message cannot show up in the next
    // comparison.
    test::CapturedConsole console;
    Status st = check_xz_dict_size(c.dict, c.block);
    EXPECT_EQ(console.err(), c.err);
    if (*c.err) {
      EXPECT_TRUE(st.is_fatal());
      EXPECT_EQ(st.exit_status(), 1);
    } else {
      EXPECT_TRUE(st.is_ok());
    }
  }
}

TEST(V3Codec, KeepsTheSmallerOfZlibAndLzmaWithTheFirstByteRule) {
  auto codec = make_v3_codec(65536);
  std::vector<std::uint8_t> in = text_block(65536), out;
  Result<bool> r = codec->compress(ByteView(in), out);
  ASSERT_TRUE(r.ok() && *r);
  // LZMA wins on text: properties 0x5D, dictionary = block size, the input length.
  ASSERT_GT(out.size(), 13u);
  EXPECT_EQ(out[0], 0x5D);
  // The 13-byte header is one properties byte, four bytes of dictionary size and eight of length,
  // both little-endian; hence the offsets 1 and 5 and the size check before these reads.
  EXPECT_EQ(load_le32(out.data() + 1), 65536u);
  EXPECT_EQ(load_le64(out.data() + 5), in.size());
  std::vector<std::uint8_t> back(in.size());
  codec::Decoded d = codec::lzma_alone_decode(ByteView(out), back.data(), back.size());
  ASSERT_TRUE(d.ok) << d.text;
  EXPECT_EQ(back, in);

  // A tiny block: the 13-byte LZMA header makes zlib the smaller one.
  std::vector<std::uint8_t> small(40, 'a');
  r = codec->compress(ByteView(small), out);
  ASSERT_TRUE(r.ok() && *r);
  // The first byte tells the two formats apart: a zlib stream using deflate has 8 in the low four
  // bits of its first byte, so it can't start with 0x5D. As out still held the LZMA block, this
  // also shows that compress replaced the old contents.
  EXPECT_NE(out[0], 0x5D);
  back.assign(small.size(), 0);
  ASSERT_TRUE(codec::zlib_decode(ByteView(out), back.data(), back.size()).ok);
  EXPECT_EQ(back, small);

  std::vector<std::uint8_t> noise = random_block(8192);
  r = codec->compress(ByteView(noise), out);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST(MetadataWriter, CutsBlocksOf8192AndTracksPositions) {
  auto codec = make_xz_codec(8192, 0);
  for (bool stored : {false, true}) {
    for (bool marker : {false, true}) {
      SCOPED_TRACE(stored * 2 + marker);
      MetadataWriter w(codec.get(), stored, marker);
      std::vector<std::uint8_t> data = text_block(20000);
      // 8000 bytes do not fill a block, so they stay buffered: the position remains 0 and only the
      // offset moves.
      ASSERT_TRUE(w.append(data.data(), 8000).is_ok());
      EXPECT_EQ(w.block_position(), 0u);
      EXPECT_EQ(w.offset(), 8000);
      ASSERT_TRUE(w.append(data.data() + 8000, 192).is_ok());
      // The full block went out at once: the next byte is in block 2 at offset 0.
      EXPECT_GT(w.block_position(), 0u);
      EXPECT_EQ(w.offset(), 0);
      // The remaining 11808 bytes cross a block boundary within one append, giving a second full
      // block and 3616 bytes that only finish() writes out. That makes three blocks.
      ASSERT_TRUE(w.append(data.data() + 8192, data.size() - 8192).is_ok());
      ASSERT_TRUE(w.finish().is_ok());
      ASSERT_EQ(w.block_starts().size(), 3u);

      std::vector<std::uint8_t> joined;
      const std::vector<std::uint8_t>& b = w.bytes();
      for (std::size_t k = 0; k < 3; ++k) {
        std::size_t at = static_cast<std::size_t>(w.block_starts()[k]);
        std::uint16_t h = load_le16(b.data() + at);
        // The optional marker byte sits between the 16-bit header and the body, and the header's
        // length does not count it.
        std::size_t body = at + 2 + (marker ? 1 : 0);
        if (marker) {
          EXPECT_EQ(b[at + 2], 0xFF);
        }
        // The low 15 bits are the body's length on disk and the top bit marks a stored body. A
        // full stored block has the header 0xA000, that is 0x8000 | 0x2000, and the next one
        // starts 8194 bytes later, or 8195 with the marker.
        std::size_t len = h & 0x7FFF;
        EXPECT_EQ((h & 0x8000) != 0, stored);
        std::vector<std::uint8_t> part(8192);
        if (h & 0x8000) {
          part.assign(b.begin() + static_cast<std::ptrdiff_t>(body),
                      b.begin() + static_cast<std::ptrdiff_t>(body + len));
        } else {
          codec::Decoded d = codec::xz_decode(ByteView(b.data() + body, len), part.data(), 8192);
          ASSERT_TRUE(d.ok);
          part.resize(d.size);
        }
        EXPECT_EQ(part.size(), k < 2 ? 8192u : 20000u - 16384u);
        joined.insert(joined.end(), part.begin(), part.end());
        // The last block has no successor to compare with.
        if (k < 2) {
          EXPECT_EQ(w.block_starts()[k + 1], body + len);
        }
      }
      EXPECT_EQ(joined, data);
    }
  }
}

// Each compressor of the table, with several settings: its encoders' blocks decode back
// with its decoder, to exactly the input and into no less room; incompressible blocks
// are stored; a cut block fails to decode.
TEST(BlockEncoders, EveryCompressorsEncodersAndDecoderAgree) {
  struct Case {
    int id;
    v4::CompressorOptions o;
  };
  // Starts from the compressor's own defaults for a 64 KiB block, so each row changes just the
  // settings it names.
  auto with = [](int id, auto set) {
    v4::CompressorOptions o = v4::find_compressor(id)->defaults(65536);
    set(o);
    return Case{id, o};
  };
  const Case cases[] = {
      with(1, [](auto&) {}),
      with(1, [](auto& o) { o.level = 1, o.window = 8, o.strategies = kZlibFiltered | kZlibHuffmanOnly; }),
      with(1, [](auto& o) { o.strategies = kZlibRunLength | kZlibFixed | kZlibDefault; }),
      with(2, [](auto&) {}),
      with(3, [](auto&) {}),
      with(3, [](auto& o) { o.algorithm = kLzo1x1, o.level = 0; }),
      with(3, [](auto& o) { o.algorithm = kLzo1x1_11, o.level = 0; }),
      with(3, [](auto& o) { o.algorithm = kLzo1x1_12, o.level = 0; }),
      with(3, [](auto& o) { o.algorithm = kLzo1x1_15, o.level = 0; }),
      with(3, [](auto& o) { o.level = 1; }),
      with(4, [](auto& o) { o.filters = kBcjX86; }),
      with(5, [](auto&) {}),
      with(5, [](auto& o) { o.high_compression = true; }),
      with(6, [](auto&) {}),
      with(6, [](auto& o) { o.level = 1; }),
      with(6, [](auto& o) { o.level = 22; }),
  };
  // A full block, one of the metadata block size, x86-like code, and three bytes that may be too
  // short to shrink.
  const std::vector<std::uint8_t> inputs[] = {text_block(65536), text_block(8192), call_block(30000),
                                              text_block(3)};
  for (const Case& c : cases) {
    const v4::Compressor& comp = *v4::find_compressor(c.id);
    SCOPED_TRACE(std::string(comp.name) + " level " + std::to_string(c.o.level));
    for (const v4::EncoderMaker make : {comp.data_encoder, comp.metadata_encoder}) {
      // One encoder handles all the inputs and then the noise, so state left over from one block
      // would show up in the next.
      auto enc = make(c.o, 65536);
      for (const std::vector<std::uint8_t>& in : inputs) {
        std::vector<std::uint8_t> out;
        Result<bool> r = enc->compress(ByteView(in), out);
        ASSERT_TRUE(r.ok());
        if (!*r) continue;  // stored: fine for tiny inputs only
        EXPECT_LT(out.size(), in.size());
        std::vector<std::uint8_t> back(in.size());
        codec::Decoded d = comp.decode(ByteView(out), back.data(), back.size());
        ASSERT_TRUE(d.ok) << d.text;
        ASSERT_EQ(d.size, in.size());
        EXPECT_EQ(back, in);
        // One byte too little room must be reported as a failure, not as a shortened result. This
        // and the cut block come after the comparison because they reuse back as their output
        // buffer.
        EXPECT_FALSE(comp.decode(ByteView(out), back.data(), back.size() - 1).ok);
        EXPECT_FALSE(comp.decode(ByteView(out.data(), out.size() / 2), back.data(), back.size()).ok);
      }
      std::vector<std::uint8_t> out;
      // The temporary block lives until the end of this statement, so the view stays valid for the
      // whole call.
      Result<bool> r = enc->compress(ByteView(random_block(8192)), out);
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(*r);
    }
  }
}

}  // namespace
}  // namespace romsmith::squashfs::writer
