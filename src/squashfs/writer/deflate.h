// Block compressors of the image builder (XZ for version 4, zlib-or-LZMA for the
// version 3 LZMA variant) and the metadata block writer shared by every table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/layout.h"

namespace romsmith::squashfs::writer {

// BCJ filter mask bits of the XZ options block.
constexpr std::uint32_t kBcjX86 = 0x01;
constexpr std::uint32_t kBcjPowerPc = 0x02;
constexpr std::uint32_t kBcjIa64 = 0x04;
constexpr std::uint32_t kBcjArm = 0x08;
constexpr std::uint32_t kBcjArmThumb = 0x10;
constexpr std::uint32_t kBcjSparc = 0x20;
constexpr std::uint32_t kBcjAll = 0x3f;

constexpr std::uint32_t kDataStoredBit = 0x01000000;
constexpr std::uint16_t kMetadataStoredBit = 0x8000;

// One compressor instance; not shared between threads (each stage makes its own).
class BlockCodec {
 public:
  virtual ~BlockCodec() = default;
  // Compresses `in` into `out` (replacing its content). Ok(true): `out` holds a
  // result shorter than `in`. Ok(false): the block is to be stored as it is. A fatal
  // Status (its message printed) ends the build.
  virtual Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) = 0;
};

using CodecFactory = std::function<std::unique_ptr<BlockCodec>()>;

// Checks an XZ dictionary size against the block size, printing the compressor's
// message on standard error; fatal (status 1) when rejected.
Status check_xz_dict_size(std::uint32_t dict_size, std::uint32_t block_size);

// XZ: one complete .xz stream per block (preset 6, `dict_size`, CRC-32 check), tried
// with plain LZMA2 and with each BCJ filter of `bcj_mask` in front; the smallest wins.
std::unique_ptr<BlockCodec> make_xz_codec(std::uint32_t dict_size, std::uint32_t bcj_mask);

// Version 3: zlib level 9, then raw LZMA1 (lc 3, lp 0, pb 2, dictionary `dict_size`,
// no end marker) behind its 5 property bytes and 8-byte length; the smaller is kept.
std::unique_ptr<BlockCodec> make_v3_codec(std::uint32_t dict_size);

// Accumulates one table's bytes and cuts them into metadata blocks of 8192 bytes, each
// behind its 2-byte header (and, with check data, the marker byte 0xFF). A block is
// stored when `stored` is set or compression does not make it smaller.
class MetadataWriter {
 public:
  MetadataWriter(BlockCodec* codec, bool stored, bool check_marker);

  Status append(const void* data, std::size_t n);
  Status append(const std::vector<std::uint8_t>& v) { return append(v.data(), v.size()); }
  // Position (from the start of this table) of the block the next byte goes into, and
  // that byte's offset in the block's uncompressed data.
  std::uint64_t block_position() const { return out_.size(); }
  std::uint16_t offset() const { return static_cast<std::uint16_t>(pending_.size()); }
  std::uint64_t reference() const { return (block_position() << 16) | offset(); }
  // Writes out the last, partial block. The table's bytes stay in bytes().
  Status finish();
  const std::vector<std::uint8_t>& bytes() const { return out_; }
  // Table-relative positions of every block written.
  const std::vector<std::uint64_t>& block_starts() const { return starts_; }

 private:
  Status flush_block();

  BlockCodec* codec_;
  bool stored_;
  bool check_marker_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint64_t> starts_;
};

// True when all `n` bytes are zero.
bool all_zero(const std::uint8_t* p, std::size_t n);

}  // namespace romsmith::squashfs::writer
