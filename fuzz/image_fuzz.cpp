// Whole image files through the loaders: the table search, the partition cut and,
// in the full load, every partition's file-system reader; then both listings.
#include <cstdint>

#include "flash/image.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {

constexpr std::size_t kMaxInput = 1u << 20;

#if ROMSMITH_FUZZING
// While fuzzing, inputs whose first table claims more than this in partition buffers are
// skipped: the loader fills them with erased-flash bytes and checksums them, which only
// slows the search down (a replay still runs every input).
constexpr std::uint64_t kMaxClaimed = 16u << 20;

std::uint64_t claimed_bytes(const std::uint8_t* data, std::size_t size) {
  for (std::size_t off = 0; off + 4 <= size; off += 512) {
    partition_table t{};
    int r = -1;
    switch (fl::char2int32(data + off)) {
      case fl::kMagicV1: r = fl::flash_table_read(&t, data + off, size - off); break;
      case fl::kMagicV2: r = fl::flash_table_v2_read(&t, data + off, size - off); break;
      case fl::kMagicV4: r = fl::flash_table_v4_read(&t, data + off, size - off); break;
      default: continue;
    }
    if (r != 0) return 0;
    std::uint64_t sum = 0;
    for (int i = 0; i < t.count && i < fl::kMaxPartitions; ++i) sum += t.tables[i].total_size;
    return sum;
  }
  return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
#if ROMSMITH_FUZZING
  if (claimed_bytes(data, size) > kMaxClaimed) return 0;
#endif
  const std::string path = romsmith::fuzz::put_file("image.bin", data, size);
  const std::string listing = romsmith::fuzz::scratch() + "/table.txt";
  romsmith::fuzz::FreshCwd cwd;  // the file-system loaders' temporary files
  romsmith::fuzz::run_to_end([&] {
    auto loaded = fl::flash_load_bin(path.c_str());
    if (!loaded) return;
    ::flash* img = loaded->get();
    fl::flash_printf(img);
    fl::flash_table_printf2file(img, listing.c_str());
    for (int i = 0; i < img->count; ++i) {
      const partition_data& p = img->list[static_cast<std::size_t>(i)];
      if (p.info && fl::flash_get_partition(img, p.info->name) == nullptr)
        __builtin_trap();  // every listed partition is found by its own name
    }
  });
  romsmith::fuzz::run_to_end([&] { (void)fl::flash_simple_load_bin(path.c_str()); });
  romsmith::fuzz::expect_only(cwd.path(), {});
  fl::init_table_sect(1);
  return 0;
}
