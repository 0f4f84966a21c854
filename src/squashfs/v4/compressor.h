// The compressors a SquashFS 4 image may name, in one table: id, name, block decoder,
// block encoders, the options block and the options as mksquashfs spells them. Every
// reader, checker and writer of version 4 images finds its compressor here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"
#include "common/status.h"
#include "squashfs/v4/layout.h"
#include "squashfs/writer/encoders.h"

namespace romsmith::squashfs::v4 {

// One compressor's settings, as its options block and its -X options give them; each
// compressor uses only its own fields, the others stay 0.
struct CompressorOptions {
  std::uint32_t level = 0;         // gzip 1..9, lzo 1..9 (lzo1x_999 only), zstd 1..22
  std::uint32_t window = 0;        // gzip window bits, 8..15
  std::uint32_t strategies = 0;    // gzip strategy mask (writer::kZlib*; 0: the default)
  std::uint32_t algorithm = 0;     // lzo (writer::kLzo1x*)
  std::uint32_t dict_size = 0;     // xz dictionary
  std::uint32_t filters = 0;       // xz BCJ mask (writer::kBcj*)
  std::uint32_t lz4_version = 0;   // lz4: 1, the legacy frame
  bool high_compression = false;   // lz4
  bool operator==(const CompressorOptions&) const = default;
};

using EncoderMaker = std::unique_ptr<writer::BlockEncoder> (*)(const CompressorOptions& o,
                                                                std::uint32_t block_size);

struct Compressor {
  int id;
  const char* name;  // as mksquashfs -comp spells it
  codec::Decoder decode;
  // The settings of an image without an options block.
  CompressorOptions (*defaults)(std::uint32_t block_size);
  // The options block's bytes into *o (starting from the defaults); false when they are
  // not one this compressor writes.
  bool (*read_options)(ByteView block, std::uint32_t block_size, CompressorOptions* o);
  // The options block for `o` (empty: none, the settings are the defaults). Fatal
  // (status 1, after the compressor's message) for settings it cannot build.
  Result<std::vector<std::uint8_t>> (*write_options)(const CompressorOptions& o, std::uint32_t block_size);
  EncoderMaker data_encoder;
  EncoderMaker metadata_encoder;
  // Sets one -X option ("Xcompression-level", "6") in *o. The reason when the value is
  // refused; kUnknownOption when the compressor has no such key.
  const char* (*set_option)(std::string_view key, std::string_view value, CompressorOptions* o);
  // "key=value" items (the -X keys) that set `o` again, every key of the compressor.
  std::vector<std::string> (*option_items)(const CompressorOptions& o);
};

extern const char* const kUnknownOption;

// The compressor of an id or a name; nullptr when there is none.
const Compressor* find_compressor(int id);
const Compressor* find_compressor(std::string_view name);
// "gzip, lzma, lzo, xz, lz4, zstd": the names in id order.
std::string compressor_names();

// The settings an image's options block gives (`block` empty: none). False when the
// block is not one the compressor writes.
bool image_options(const Compressor& c, ByteView block, std::uint32_t block_size, CompressorOptions* o);

}  // namespace romsmith::squashfs::v4
