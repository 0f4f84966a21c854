// Block decoders of the file-system readers and checkers: zlib streams, complete XZ
// streams, LZMA "alone" streams, raw LZO1X, LZ4 and Zstandard blocks. Each writes into
// a caller buffer of fixed capacity and never past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace romsmith::codec {

struct Decoded {
  bool ok = false;
  std::size_t size = 0;  // bytes produced
  int code = 0;          // the library's error code when !ok
  std::string text;      // the library's error text when !ok
};

// One complete .xz stream (any filter chain liblzma knows) into out[0, cap).
Decoded xz_decode(ByteView in, std::uint8_t* out, std::size_t cap);
// One zlib stream into out[0, cap).
Decoded zlib_decode(ByteView in, std::uint8_t* out, std::size_t cap);
// One LZO1X block (any lzo1x compressor's output) into out[0, cap).
Decoded lzo_decode(ByteView in, std::uint8_t* out, std::size_t cap);
// One raw LZ4 block (no frame) into out[0, cap).
Decoded lz4_decode(ByteView in, std::uint8_t* out, std::size_t cap);
// One Zstandard frame into out[0, cap).
Decoded zstd_decode(ByteView in, std::uint8_t* out, std::size_t cap);

// Any of the decoders above (and below): the form a compressor table names them in.
using Decoder = Decoded (*)(ByteView in, std::uint8_t* out, std::size_t cap);

// The stand-alone LZMA header: properties byte, dictionary size, uncompressed length.
struct LzmaHeader {
  int lc = 0, lp = 0, pb = 0;
  std::uint32_t dict_size = 0;
  std::uint32_t length = 0;  // low 32 bits of the 8-byte length
};
// Parses the 13-byte header; false when short or the properties byte is invalid.
bool parse_lzma_header(ByteView in, LzmaHeader* h);
// Probability memory (bytes) an LZMA decoder needs for these properties.
std::uint32_t lzma_probability_bytes(const LzmaHeader& h);
// One LZMA "alone" stream into out[0, cap): stops after the declared length, with or
// without an end-of-payload marker. Fails when the length exceeds cap.
Decoded lzma_alone_decode(ByteView in, std::uint8_t* out, std::size_t cap);

}  // namespace romsmith::codec
