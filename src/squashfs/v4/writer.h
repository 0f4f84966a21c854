// Building SquashFS 4.0 images, with any compressor of the table, from a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/status.h"
#include "squashfs/v4/compressor.h"
#include "squashfs/v4/layout.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/writer/scan.h"

namespace romsmith::squashfs::writer {

// Build parameters of a version 4 image, as taken from the loaded superblock and
// options block.
struct V4Params {
  std::uint32_t block_size = 131072;
  std::uint16_t flags = 0x00c0;  // the loaded flags; the options flag is decided anew
  int compression = v4::kXzCompression;
  // The compressor's settings; unset: its defaults. An options block is written when
  // they differ from the defaults (lz4: always).
  std::optional<v4::CompressorOptions> options;
  std::optional<std::uint32_t> mkfs_time;  // creation time; unset: the current time
  BlockReuse* reuse = nullptr;  // blocks to copy rather than code (a loaded tree's image)
  ImageTarget target;  // where the image is built (a temporary file unless said)
};

// Builds the image of `root` into a temporary file in the current directory and
// returns its bytes, padded with zeros to a multiple of 4096. Fatal (status 1, after
// the message) on any failure; the temporary file is gone on every path.
Result<std::vector<std::uint8_t>> build_v4(const V4Params& params, const SourceNode& root);
// The same, the image left in its temporary file.
Result<BuiltImage> build_v4_image(const V4Params& params, const SourceNode& root);

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs::v4 {

// The 96 bytes of a superblock; read_super_block's twin.
std::vector<std::uint8_t> encode_super_block(const squashfs_super_block& sb);

}  // namespace romsmith::squashfs::v4
