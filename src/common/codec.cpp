// Block decoders over zlib, liblzma, liblzo2, liblz4 and libzstd.
#include "common/codec.h"

#include <lz4.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace romsmith::codec {

namespace {

const char* lzma_text(lzma_ret r) {
  switch (r) {
    case LZMA_MEM_ERROR: return "memory allocation failed";
    case LZMA_MEMLIMIT_ERROR: return "memory usage limit reached";
    case LZMA_FORMAT_ERROR: return "file format not recognized";
    case LZMA_OPTIONS_ERROR: return "unsupported options";
    case LZMA_DATA_ERROR: return "compressed data is corrupt";
    case LZMA_BUF_ERROR: return "unexpected end of input or output full";
    case LZMA_PROG_ERROR: return "programming error";
    default: return "unknown error";
  }
}

Decoded failure(int code, const char* text) {
  Decoded d;
  d.code = code;
  d.text = text;
  return d;
}

}  // namespace

Decoded xz_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  // A block's window is at most 1 MiB; a header asking for far more is not ours.
  std::uint64_t memlimit = 64u << 20;
  std::size_t in_pos = 0, out_pos = 0;
  lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in.data, &in_pos, in.size, out,
                                         &out_pos, cap);
  if (r != LZMA_OK) return failure(static_cast<int>(r), lzma_text(r));
  Decoded d;
  d.ok = true;
  d.size = out_pos;
  return d;
}

Decoded zlib_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  // Blocks are at most 1 MiB; anything beyond uInt is not a block of ours.
  if (in.size > std::numeric_limits<uInt>::max() || cap > std::numeric_limits<uInt>::max())
    return failure(Z_BUF_ERROR, zError(Z_BUF_ERROR));
  z_stream s{};
  int r = inflateInit(&s);
  if (r != Z_OK) return failure(r, zError(r));
  s.next_in = const_cast<Bytef*>(in.data);
  s.avail_in = static_cast<uInt>(in.size);
  s.next_out = out;
  s.avail_out = static_cast<uInt>(cap);
  r = inflate(&s, Z_FINISH);
  Decoded d;
  if (r == Z_STREAM_END) {
    d.ok = true;
    d.size = static_cast<std::size_t>(s.total_out);
  } else {
    if (r == Z_OK) r = Z_BUF_ERROR;  // out of input or out of room before the end
    d.code = r;
    d.text = s.msg ? s.msg : zError(r);
  }
  inflateEnd(&s);
  return d;
}

Decoded lzo_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  // lzo_init checks the library's ABI once; every later call reads the answer.
  static const bool ready = lzo_init() == LZO_E_OK;
  if (!ready) return failure(LZO_E_ERROR, "lzo_init failed");
  lzo_uint n = cap;
  const int r = lzo1x_decompress_safe(in.data, in.size, out, &n, nullptr);
  if (r == LZO_E_OUTPUT_OVERRUN) return failure(r, "output overrun");
  if (r != LZO_E_OK) return failure(r, "compressed data is corrupt");
  Decoded d;
  d.ok = true;
  d.size = n;
  return d;
}

Decoded lz4_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  constexpr std::size_t kMax = static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE);
  if (in.size > kMax) return failure(-1, "block too large");
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data), reinterpret_cast<char*>(out),
                                    static_cast<int>(in.size), static_cast<int>(std::min(cap, kMax)));
  if (n < 0) return failure(n, "compressed data is corrupt");
  Decoded d;
  d.ok = true;
  d.size = static_cast<std::size_t>(n);
  return d;
}

Decoded zstd_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  // One context per thread: making one costs more than decoding a small block.
  thread_local std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return failure(-1, "memory allocation failed");
  // The library reads no frames at all as nothing to do; a block always holds one.
  if (in.size == 0) return failure(-1, "no frame");
  const std::size_t n = ZSTD_decompressDCtx(ctx.get(), out, cap, in.data, in.size);
  if (ZSTD_isError(n)) return failure(-1, ZSTD_getErrorName(n));
  Decoded d;
  d.ok = true;
  d.size = n;
  return d;
}

bool parse_lzma_header(ByteView in, LzmaHeader* h) {
  if (!in.contains(0, 13)) return false;
  unsigned props = in.data[0];
  if (props >= 9 * 5 * 5) return false;
  h->lc = static_cast<int>(props % 9);
  props /= 9;
  h->lp = static_cast<int>(props % 5);
  h->pb = static_cast<int>(props / 5);
  h->dict_size = load_le32(in.data + 1);
  h->length = load_le32(in.data + 5);
  return true;
}

std::uint32_t lzma_probability_bytes(const LzmaHeader& h) {
  // 1846 fixed probabilities plus 0x300 per literal coder, each 4 bytes wide.
  return (1846u + (0x300u << (h.lc + h.lp))) * 4u;
}

Decoded lzma_alone_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  LzmaHeader h;
  if (!parse_lzma_header(in, &h)) return failure(LZMA_FORMAT_ERROR, "bad header");
  if (h.length > cap) return failure(LZMA_BUF_ERROR, "block too large");
  if (h.lc + h.lp > 4) return failure(LZMA_OPTIONS_ERROR, lzma_text(LZMA_OPTIONS_ERROR));
  lzma_options_lzma opt{};
  opt.dict_size = h.dict_size < LZMA_DICT_SIZE_MIN ? LZMA_DICT_SIZE_MIN : h.dict_size;
  // The decoder only needs a window as large as what it will produce; a short block's
  // header must not make it allocate the gigabytes it names.
  if (opt.dict_size > h.length)
    opt.dict_size = std::max<std::uint32_t>(static_cast<std::uint32_t>(h.length), LZMA_DICT_SIZE_MIN);
  opt.lc = static_cast<std::uint32_t>(h.lc);
  opt.lp = static_cast<std::uint32_t>(h.lp);
  opt.pb = static_cast<std::uint32_t>(h.pb);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream s = LZMA_STREAM_INIT;
  lzma_ret r = lzma_raw_decoder(&s, filters);
  if (r != LZMA_OK) return failure(static_cast<int>(r), lzma_text(r));
  s.next_in = in.data + 13;
  s.avail_in = in.size - 13;
  s.next_out = out;
  s.avail_out = h.length;
  Decoded d;
  while (s.total_out < h.length) {
    std::size_t before_in = s.avail_in;
    r = lzma_code(&s, LZMA_RUN);
    if (r == LZMA_STREAM_END) break;
    if (r != LZMA_OK) break;
    if (s.avail_in == 0 && before_in == 0) {
      r = LZMA_BUF_ERROR;
      break;
    }
  }
  if (s.total_out == h.length && (r == LZMA_OK || r == LZMA_STREAM_END)) {
    d.ok = true;
    d.size = h.length;
  } else {
    if (r == LZMA_OK || r == LZMA_STREAM_END) r = LZMA_BUF_ERROR;
    d.code = static_cast<int>(r);
    d.text = lzma_text(r);
  }
  lzma_end(&s);
  return d;
}

}  // namespace romsmith::codec
