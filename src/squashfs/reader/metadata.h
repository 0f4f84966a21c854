// Metadata tables of the two SquashFS readers: blocks read, decoded and mapped whole.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "squashfs/layout.h"

namespace romsmith::squashfs::reader {

// Decodes one compressed block (metadata or data) into out[0, cap).
using BlockDecoder = std::function<codec::Decoded(ByteView in, std::uint8_t* out, std::size_t cap)>;

// A metadata table decompressed whole; `blocks` maps a block header's position relative
// to the table start to the offset of its bytes in `bytes`.
struct MetaTable {
  std::vector<std::uint8_t>* bytes = nullptr;
  std::unordered_map<std::uint64_t, std::size_t> blocks;
  // Offset in `bytes` of (block, offset), or nullopt when the block is unknown or the
  // position lies outside the table.
  std::optional<std::size_t> locate(std::uint64_t block, std::uint32_t offset) const;
};

struct MetaReader {
  ByteView image;
  bool check_marker = false;  // version 3 check-data: 0xFF after each header
  BlockDecoder decode;
  const char* codec_name = "";
  bool quiet = false;  // faults are left to the caller to say (the checker's findings)
  // Reads the metadata block at absolute `pos` and appends its bytes to out; the next
  // block's position in *next. Prints the lower-level message and fails on any fault.
  bool read_block(std::uint64_t pos, std::vector<std::uint8_t>& out, std::uint64_t* next) const;
  // Reads the blocks of [start, end) into table. False on any unreadable block.
  bool read_table(std::uint64_t start, std::uint64_t end, MetaTable& table) const;
  // Reads an indexed table of `count` entries of `entry_size` bytes whose block pointer
  // list lies at `index_start`; fills out with exactly count * entry_size bytes.
  bool read_indexed(std::uint64_t index_start, std::uint64_t count, std::size_t entry_size,
                    std::vector<std::uint8_t>& out) const;
};

}  // namespace romsmith::squashfs::reader
