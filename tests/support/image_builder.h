// Builds small flash image files in memory for loader tests: a partition table of a
// chosen version at a chosen offset and the partitions' bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flash/image.h"
#include "flash/table.h"

namespace romsmith::test {

struct PartPlan {
  std::string name;
  std::uint32_t start = 0;
  std::uint32_t total = 0;
  std::vector<std::uint8_t> data;  // the first used_size bytes
  int fs_type = 0;
  int mode = 0;
  std::uint8_t id = 0;
  std::uint32_t reserved = 0;
  bool good_crc = true;
  std::uint16_t version = 1;
  std::uint8_t update_tags = 0;
  bool crc_enable = false;
  bool write_protect = false;
};

struct ImagePlan {
  int table_version = 1;
  std::uint32_t table_offset = 0;
  std::int8_t revision = 102;
  std::uint32_t image_size = 0;  // 0: just large enough
  std::vector<PartPlan> parts;
};

// The table record for the plan (descriptors in plan order).
partition_table make_table(const ImagePlan& plan);
// The whole image file's bytes (0xFF where nothing is written).
std::vector<std::uint8_t> build_image(const ImagePlan& plan);

// The image a load gave; null when the load failed or was fatal.
std::unique_ptr<::flash> loaded(Result<std::unique_ptr<::flash>> r);

}  // namespace romsmith::test
