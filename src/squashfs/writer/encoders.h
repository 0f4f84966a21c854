// The block encoders of the image builder, one per compressor (the version 4 compressor
// table names them), and the version 3 zlib-or-LZMA pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"

namespace romsmith::squashfs::writer {

// BCJ filter mask bits of the XZ options block.
constexpr std::uint32_t kBcjX86 = 0x01;
constexpr std::uint32_t kBcjPowerPc = 0x02;
constexpr std::uint32_t kBcjIa64 = 0x04;
constexpr std::uint32_t kBcjArm = 0x08;
constexpr std::uint32_t kBcjArmThumb = 0x10;
constexpr std::uint32_t kBcjSparc = 0x20;
constexpr std::uint32_t kBcjAll = 0x3f;

// zlib strategy bits of the gzip options block.
constexpr std::uint32_t kZlibDefault = 0x01;
constexpr std::uint32_t kZlibFiltered = 0x02;
constexpr std::uint32_t kZlibHuffmanOnly = 0x04;
constexpr std::uint32_t kZlibRunLength = 0x08;
constexpr std::uint32_t kZlibFixed = 0x10;

// LZO1X algorithms of the lzo options block.
constexpr std::uint32_t kLzo1x1 = 0;
constexpr std::uint32_t kLzo1x1_11 = 1;
constexpr std::uint32_t kLzo1x1_12 = 2;
constexpr std::uint32_t kLzo1x1_15 = 3;
constexpr std::uint32_t kLzo1x999 = 4;

// One compressor instance; not shared between threads (each stage makes its own).
class BlockEncoder {
 public:
  virtual ~BlockEncoder() = default;
  // Compresses `in` into `out` (replacing its content). Ok(true): `out` holds a
  // result shorter than `in`. Ok(false): the block is to be stored as it is. A fatal
  // Status (its message printed) ends the build.
  virtual Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) = 0;
};

using EncoderFactory = std::function<std::unique_ptr<BlockEncoder>()>;

// Checks an XZ dictionary size against the block size, printing the compressor's
// message on standard error; fatal (status 1) when rejected.
Status check_xz_dict_size(std::uint32_t dict_size, std::uint32_t block_size);

// XZ: one complete .xz stream per block (preset 6, `dict_size`, CRC-32 check), tried
// with plain LZMA2 and with each BCJ filter of `bcj_mask` in front; the smallest wins.
std::unique_ptr<BlockEncoder> make_xz_codec(std::uint32_t dict_size, std::uint32_t bcj_mask);

// zlib streams (`level`, `window_bits`), tried with each strategy of `strategies`; the
// smallest wins.
std::unique_ptr<BlockEncoder> make_zlib_codec(int level, int window_bits, std::uint32_t strategies);
// One LZMA "alone" stream per block, dictionary `dict_size`.
std::unique_ptr<BlockEncoder> make_lzma_codec(std::uint32_t dict_size);
// LZO1X with `algorithm` (kLzo1x*); `level` 1..9 for lzo1x_999, whose blocks are then
// optimised for decoding.
std::unique_ptr<BlockEncoder> make_lzo_codec(std::uint32_t algorithm, std::uint32_t level);
// Raw LZ4 blocks, with the high-compression coder at its highest level when asked.
std::unique_ptr<BlockEncoder> make_lz4_codec(bool high_compression);
// One Zstandard frame per block at `level`.
std::unique_ptr<BlockEncoder> make_zstd_codec(int level);

// Version 3: zlib level 9, then raw LZMA1 (lc 3, lp 0, pb 2, dictionary `dict_size`,
// no end marker) behind its 5 property bytes and 8-byte length; the smaller is kept.
std::unique_ptr<BlockEncoder> make_v3_codec(std::uint32_t dict_size);

}  // namespace romsmith::squashfs::writer
