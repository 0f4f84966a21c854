// Chunked zlib compression on every core.
#include "flash/build/zlib_parallel.h"

#include <zlib.h>

#include <algorithm>
#include <new>
#include <thread>

#include "common/pieces.h"

namespace romsmith::flash {
namespace {

// Deflates several inputs piece by piece on worker threads and joins the pieces into one zlib
// stream per input. zlib_compress_chunked lays the chunks out in input order, deflate_chunk fills
// one Chunk with raw deflate data and its Adler-32, and the calling thread then appends the
// results in that same order. A worker writes its own Chunk and reads the shared input, so chunks
// need no lock between them.
constexpr std::size_t kWindow = 32u << 10;

struct Chunk {
  std::size_t input = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool last = false;
  int rc = Z_OK;
  uLong adler = 1;
  std::vector<std::uint8_t> out;
};

// The two header bytes compress2 writes for `level` (window 32 KiB, default strategy).
void zlib_header(int level, std::uint8_t out[2]) {
  if (level == Z_DEFAULT_COMPRESSION) level = 6;
  unsigned flags = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
  unsigned h = ((Z_DEFLATED + ((15 - 8) << 4)) << 8) | (flags << 6);
  // The two bytes read as a big-endian number must divide by 31. Level 6 gives 0x7880, remainder
  // 3, so 28 is added and the bytes become 78 9C.
  h += 31 - h % 31;
  out[0] = static_cast<std::uint8_t>(h >> 8);
  out[1] = static_cast<std::uint8_t>(h);
}

int deflate_chunk(ByteView in, int level, Chunk& c) {
  z_stream s{};
  // Negative window bits give raw deflate, without header or checksum, so that pieces can be
  // joined.
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Z_MEM_ERROR;
  int rc = Z_OK;
  if (c.begin > 0) {
    const std::size_t dict = std::min(kWindow, c.begin);
    // Raw deflate does not record a dictionary: the inflater already holds these bytes as its
    // latest output.
    rc = deflateSetDictionary(&s, in.data + c.begin - dict, static_cast<uInt>(dict));
  }
  const std::size_t n = c.end - c.begin;
  try {
    c.out.resize(deflateBound(&s, static_cast<uLong>(n)) + 16);
  } catch (const std::bad_alloc&) {
    rc = Z_MEM_ERROR;
  }
  s.next_in = const_cast<Bytef*>(in.data + c.begin);
  s.avail_in = static_cast<uInt>(n);
  const int flush = c.last ? Z_FINISH : Z_FULL_FLUSH;
  std::size_t used = 0;
  while (rc == Z_OK) {
    s.next_out = c.out.data() + used;
    s.avail_out = static_cast<uInt>(c.out.size() - used);
    rc = deflate(&s, flush);
    used = c.out.size() - s.avail_out;
    // A chunk before the last is done once its input is taken and output room remains. A full
    // buffer may leave flush bytes pending, so it grows and deflate runs again.
    if (rc == Z_STREAM_END || (!c.last && rc == Z_OK && s.avail_in == 0 && s.avail_out > 0)) {
      rc = Z_OK;
      break;
    }
    if (rc == Z_BUF_ERROR || (rc == Z_OK && s.avail_out == 0)) {
      try {
        c.out.resize(c.out.size() * 2);
        rc = Z_OK;
      } catch (const std::bad_alloc&) {
        rc = Z_MEM_ERROR;
      }
    }
  }
  deflateEnd(&s);
  c.out.resize(rc == Z_OK ? used : 0);
  c.out.shrink_to_fit();
  c.adler = adler32(1, in.data + c.begin, static_cast<uInt>(n));
  return rc;
}

}  // namespace

std::vector<ZlibStream> zlib_compress_chunked(const std::vector<ByteView>& inputs, int level,
                                              unsigned threads, progress::Progress* bar) {
  std::vector<Chunk> chunks;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::size_t len = inputs[i].size;
    std::size_t at = 0;
    // The body runs once even for an empty input, which still needs a final block. 600 KiB gives
    // chunks ending at 256, 512 and 600 KiB.
    do {
      Chunk c;
      c.input = i;
      c.begin = at;
      c.end = std::min(len, at + kZlibChunk);
      c.last = c.end == len;
      chunks.push_back(std::move(c));
      at = chunks.back().end;
    } while (at < len);
  }
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  parallel_for(
      chunks.size(),
      [&](std::size_t k) {
        Chunk& c = chunks[k];
        c.rc = deflate_chunk(inputs[c.input], level, c);
        if (bar) bar->advance(c.end - c.begin);
      },
      threads);

  std::vector<ZlibStream> streams(inputs.size());
  std::vector<uLong> adler(inputs.size(), 1);
  std::vector<std::size_t> sizes(inputs.size(), 6);  // header and Adler-32
  for (const Chunk& c : chunks) sizes[c.input] += c.out.size();
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    try {
      streams[i].bytes.reserve(sizes[i]);
    } catch (const std::bad_alloc&) {
      streams[i].rc = Z_MEM_ERROR;
    }
  }
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    Chunk& c = chunks[k];
    ZlibStream& z = streams[c.input];
    if (z.rc != Z_OK) continue;
    // The first failed chunk decides its input's error and drops the bytes gathered so far; other
    // inputs go on.
    if (c.rc != Z_OK) {
      z.rc = c.rc;
      std::vector<std::uint8_t>().swap(z.bytes);
      continue;
    }
    try {
      if (c.begin == 0) {
        z.bytes.resize(2);
        zlib_header(level, z.bytes.data());
      }
      z.bytes.insert(z.bytes.end(), c.out.begin(), c.out.end());
      std::vector<std::uint8_t>().swap(c.out);
      // Combining depends on chunk order and on the appended chunk's length. The starting 1 is the
      // Adler-32 of no bytes.
      adler[c.input] = adler32_combine(adler[c.input], c.adler,
                                       static_cast<z_off_t>(c.end - c.begin));
      if (c.last) {
        const uLong a = adler[c.input];
        for (int shift = 24; shift >= 0; shift -= 8)
          z.bytes.push_back(static_cast<std::uint8_t>(a >> shift));
      }
    } catch (const std::bad_alloc&) {
      z.rc = Z_MEM_ERROR;
      std::vector<std::uint8_t>().swap(z.bytes);
    }
  }
  return streams;
}

}  // namespace romsmith::flash
