// check: everything about an image file that can be verified, in one pass on every
// core: the partition table, each partition's placement and CRC, every file system
// walked whole, the record stores of the data partition and the release block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"

namespace romsmith::flash {

struct CheckFinding {
  std::string partition;  // a partition name, "table" or "image"
  std::string what;
  std::string where;
};

struct CheckReport {
  bool zlib_mode = false;
  int table_version = 0;
  std::size_t table_at = 0;
  std::vector<std::size_t> table_copies;
  int partitions = 0;
  int file_systems = 0;  // walked
  std::vector<CheckFinding> findings;
};

// Failed, with why, when the file is not an image. `threads` 0: every core.
Result<CheckReport> check_image_file(const char* path, unsigned threads = 0);

// The text listing (one line per finding, then the summary), and the JSON form, which
// also says why a file is not an image.
std::string check_text(const char* path, const CheckReport& r);
std::string check_json(const char* path, const Result<CheckReport>& r);

}  // namespace romsmith::flash
