// The three partition-table readers on raw bytes; a table that reads back is written
// again in its own version and must read back unchanged.
#include <cstdint>
#include <cstring>
#include <vector>

#include "flash/table.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {

constexpr std::size_t kMaxInput = 8192;  // the largest table is 3072 bytes

using Reader = int (*)(partition_table*, const std::uint8_t*, std::size_t);
using Writer = int (*)(partition_table*, std::uint8_t*, std::size_t);

bool same_entries(const partition_table& a, const partition_table& b) {
  if (a.magic != b.magic || a.count != b.count || a.version != b.version ||
      a.write_protect != b.write_protect || a.crc32_enable != b.crc32_enable)
    return false;
  for (int i = 0; i < a.count; ++i) {
    const partition_info& x = a.tables[i];
    const partition_info& y = b.tables[i];
    if (std::memcmp(x.name, y.name, 7) != 0 || x.total_size != y.total_size ||
        x.used_size != y.used_size || x.reserved_size != y.reserved_size ||
        x.partition_size != y.partition_size || x.start_addr != y.start_addr ||
        x.file_system_type != y.file_system_type || x.mode != y.mode || x.id != y.id ||
        x.update_tags != y.update_tags || x.crc32 != y.crc32 || x.version != y.version ||
        x.crc32_enable != y.crc32_enable || x.write_protect != y.write_protect)
      return false;
  }
  return true;
}

void round_trip(Reader read, Writer write, std::size_t table_size, const std::uint8_t* data,
                std::size_t size) {
  partition_table first{};
  if (read(&first, data, size) < 0) return;
  std::vector<std::uint8_t> out(table_size);
  partition_table copy = first;
  if (write(&copy, out.data(), out.size()) != 0) __builtin_trap();
  partition_table again{};
  // What was just written carries a good checksum, so it must read as clean.
  if (read(&again, out.data(), out.size()) != 0) __builtin_trap();
  if (!same_entries(first, again)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  round_trip(fl::flash_table_read, fl::flash_table_write, fl::kLayoutV1.size, data, size);
  round_trip(fl::flash_table_v2_read, fl::flash_table_v2_write, fl::kLayoutV2.size, data, size);
  round_trip(fl::flash_table_v4_read, fl::flash_table_v4_write, fl::kLayoutV4.size, data, size);
  return 0;
}
