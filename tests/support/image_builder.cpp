// Flash image builder for tests.
#include "support/image_builder.h"

#include <algorithm>
#include <cstring>

#include "common/checksum.h"

namespace romsmith::test {

// A table version other than 2 or 4 gets the V1 magic, matching the 512-byte table size
// build_image picks for it.
partition_table make_table(const ImagePlan& plan) {
  partition_table t{};
  t.magic = plan.table_version == 2   ? flash::kMagicV2
            : plan.table_version == 4 ? flash::kMagicV4
                                      : flash::kMagicV1;
  t.count = static_cast<std::uint8_t>(plan.parts.size());
  t.version = plan.revision;
  for (std::size_t i = 0; i < plan.parts.size(); ++i) {
    const PartPlan& s = plan.parts[i];
    partition_info& p = t.tables[i];
    std::memset(p.name, 0, sizeof p.name);
    // Names are cut to 8 bytes, and one of exactly 8 brings no terminating zero of its own.
    std::memcpy(p.name, s.name.data(), std::min<std::size_t>(s.name.size(), 8));
    p.total_size = s.total;
    p.used_size = static_cast<std::uint32_t>(s.data.size());
    p.reserved_size = s.reserved;
    p.start_addr = s.start;
    p.file_system_type = static_cast<std::int8_t>(s.fs_type);
    p.mode = static_cast<std::int8_t>(s.mode);
    p.id = s.id;
    p.update_tags = s.update_tags;
    p.version = s.version;
    p.crc32_enable = s.crc_enable;
    p.write_protect = s.write_protect;
    // Flipping the lowest bit makes a checksum that is certain not to match the data.
    p.crc32 = crc32(s.data.data(), s.data.size()) ^ (s.good_crc ? 0u : 1u);
  }
  return t;
}

std::vector<std::uint8_t> build_image(const ImagePlan& plan) {
  partition_table t = make_table(plan);
  const std::uint32_t tsize = plan.table_version == 2 ? 1024 : plan.table_version == 4 ? 3072 : 512;
  // The size grows to hold the table and the furthest partition, with 1024 as the minimum. A
  // partition at 1024 with a total of 512 gives 1536.
  std::size_t size = std::max<std::size_t>(plan.table_offset + tsize, 1024);
  for (const PartPlan& s : plan.parts)
    size = std::max<std::size_t>(size, std::size_t{s.start} + std::max<std::size_t>(s.total, s.data.size()));
  // A size given in the plan wins even when it is too small, which yields a cut-off image; the
  // copy loops therefore stop at img.size().
  if (plan.image_size) size = plan.image_size;
  std::vector<std::uint8_t> img(size, 0xFF);
  for (const PartPlan& s : plan.parts)
    for (std::size_t i = 0; i < s.data.size() && s.start + i < img.size(); ++i) img[s.start + i] = s.data[i];
  // Written after the partitions, so the table's bytes win where the two overlap.
  std::vector<std::uint8_t> table(tsize);
  flash::write_table_for_version(plan.table_version, &t, table.data(), table.size());
  for (std::size_t i = 0; i < tsize && plan.table_offset + i < img.size(); ++i)
    img[plan.table_offset + i] = table[i];
  return img;
}

std::unique_ptr<::flash> loaded(Result<std::unique_ptr<::flash>> r) {
  // The failure reason is dropped, so callers test for null.
  return r ? r.take() : nullptr;
}

}  // namespace romsmith::test
