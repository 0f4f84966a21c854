// Whole image files through the loaders: the table search, the partition cut and,
// in the full load, every partition's file-system reader; then both listings.
#include <cstdint>

#include "flash/image.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {
constexpr std::size_t kMaxInput = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  const std::string path = romsmith::fuzz::put_file("image.bin", data, size);
  const std::string listing = romsmith::fuzz::scratch() + "/table.txt";
  romsmith::fuzz::run_to_end([&] {
    if (auto img = fl::flash_load_bin(path.c_str())) {
      fl::flash_printf(img.get());
      fl::flash_table_printf2file(img.get(), listing.c_str());
      for (int i = 0; i < img->count; ++i) {
        const partition_data& p = img->list[static_cast<std::size_t>(i)];
        if (p.info && fl::flash_get_partition(img.get(), p.info->name) == nullptr)
          __builtin_trap();  // every listed partition is found by its own name
      }
    }
  });
  romsmith::fuzz::run_to_end([&] { (void)fl::flash_simple_load_bin(path.c_str()); });
  fl::init_table_sect(1);
  return 0;
}
