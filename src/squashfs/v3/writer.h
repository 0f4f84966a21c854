// Building SquashFS 3.x images of the LZMA variant ("shsq") from a tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "squashfs/v3/layout.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/writer/scan.h"

namespace romsmith::squashfs::writer {

// Build parameters of a version 3 image, as taken from the loaded superblock.
struct V3Params {
  std::uint32_t s_magic = 0x71736873;
  std::uint16_t s_major = 3;
  std::uint16_t s_minor = 1;
  std::uint32_t block_size = 65536;
  std::uint8_t flags = 0x40;
  std::string source_name;  // the image the tree came from, for messages
  std::optional<std::uint32_t> mkfs_time;  // creation time; unset: the current time
  BlockReuse* reuse = nullptr;  // blocks to copy rather than code (a loaded tree's image)
  ImageTarget target;  // where the image is built (a temporary file unless said)
};

// As build_v4 for version 3: each block the smaller of zlib and LZMA, stored when
// neither is smaller than the block.
Result<std::vector<std::uint8_t>> build_v3(const V3Params& params, const SourceNode& root);
Result<BuiltImage> build_v3_image(const V3Params& params, const SourceNode& root);

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs::v3 {

// The 119 bytes of a superblock; read_super_block's twin.
std::vector<std::uint8_t> encode_super_block(const squashfs_super_block& sb);

}  // namespace romsmith::squashfs::v3
