// An image file opened for inspection (check, diff, map): the table as found on the
// 512-byte grid with every other copy, and each partition's bytes, from a plain image or
// inflated from a zlib-mode one. Nothing is trusted and nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/finding.h"
#include "common/host_fs.h"
#include "common/status.h"
#include "flash/image_words.h"
#include "flash/table.h"

namespace romsmith::flash {

struct InspectPart {
  partition_info info{};
  std::string name;            // at most 7 characters, as the loader reads it
  std::size_t index = 0;       // the descriptor's place in the table
  ByteView bytes;              // what the file holds of the partition (may be short)
  std::uint64_t missing = 0;   // bytes of total_size past the end of a plain file
  bool present = true;         // zlib mode: a block was stored for it
  std::uint64_t block_at = 0;  // zlib mode: where its block starts in the file
  std::vector<std::uint8_t> own;  // zlib mode: the inflated bytes `bytes` views
  // The used bytes held: used_size clamped to the bytes there are.
  ByteView used() const {
    return ByteView(bytes.data, std::min<std::size_t>(bytes.size, info.used_size));
  }
  // The bytes as the loader holds them for a file system: the file's, then erased flash
  // up to total_size, but no more than 16 MiB of it. A table may claim gigabytes for a
  // partition of a small file, and past the file's bytes a reader finds only 0xFF.
  std::vector<std::uint8_t> with_erased_tail() const;
};

struct InspectImage {
  host_fs::MappedFile file;
  bool zlib_mode = false;
  int version = 0;               // 1, 2 or 4
  TableLayout layout{};
  std::size_t table_at = 0;      // file offset of the table used
  int table_result = 0;          // the reader's result: 0, 1 (CRC) or -1
  partition_table table{};
  std::vector<std::size_t> copies;  // every grid offset holding a table magic
  std::vector<InspectPart> parts;   // by start address, equal starts in table order
  Findings problems;                // zlib-mode layout faults found while reading
  bool windowed = false;            // let_go drops pages in a file of any size
  std::size_t file_size() const { return file.size(); }
  // In a file larger than any image (or any file, `windowed`), lets the system drop the
  // pages of `v` (bytes of the mapped file) once read, so that reading a huge file never
  // holds it whole; they read back unchanged if needed again. Nothing for other bytes.
  void let_go(ByteView v) const;
  // The same in a file of any size: for readers that hold a window at a time.
  void drop(ByteView v) const;
};

// Opens `path`. Failed, with why, when the file is not an image ("cannot be read: " and
// the reason, shorter than 1024 bytes, no table magic on the grid). The grid search
// passes holes over and, in a file larger than any image, lets go of each window
// searched; zlib-mode blocks are read in pieces. `threads` decode zlib-mode blocks (0:
// every core). `windowed`: the search lets go of each window whatever the file's size
// (for a reader that holds two images).
Result<std::unique_ptr<InspectImage>> inspect_open(const char* path, unsigned threads = 0,
                                                   bool windowed = false);

bool is_table_name(const char* name);

}  // namespace romsmith::flash
