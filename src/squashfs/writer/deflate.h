// The metadata block writer shared by every table of the image builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/layout.h"
#include "squashfs/writer/encoders.h"

namespace romsmith::squashfs::writer {

// Accumulates one table's bytes and cuts them into metadata blocks of 8192 bytes, each
// behind its 2-byte header (and, with check data, the marker byte 0xFF). A block is
// stored when `stored` is set or compression does not make it smaller.
class MetadataWriter {
 public:
  MetadataWriter(BlockEncoder* codec, bool stored, bool check_marker);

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

  BlockEncoder* codec_;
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
