// One zlib stream made on every core: the input is cut into fixed chunks, each
// compressed on its own with the 32 KiB before it as dictionary and ended with a full
// flush, and the raw pieces are joined under one header and the combined Adler-32.
// One uncompress() call inflates the result; the bytes depend on the input and the
// level only, never on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/bytes.h"
#include "common/progress.h"

namespace romsmith::flash {

// Chunks of this size keep a flush's cost far below 0.1% while giving every core work
// even on partitions of a few MiB.
inline constexpr std::size_t kZlibChunk = 256u << 10;

struct ZlibStream {
  int rc = 0;  // Z_OK, or zlib's error for the first chunk that failed
  std::vector<std::uint8_t> bytes;
};

// Compresses each input into one zlib stream at `level`; all inputs' chunks share
// `threads` threads (0: one per processor), each finished chunk advancing `bar` by its
// input bytes. An input that fits one chunk gives exactly compress2's bytes.
std::vector<ZlibStream> zlib_compress_chunked(const std::vector<ByteView>& inputs, int level,
                                              unsigned threads = 0,
                                              progress::Progress* bar = nullptr);

}  // namespace romsmith::flash
