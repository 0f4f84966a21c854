// Benchmark driver. "make IMAGE.sqsh FLASH.bin" wraps a SquashFS image as the SQUASHFS
// partition ROOT of a flash image (table at 0, partition at 64 KiB); "open FLASH.bin"
// opens that image the way the shell's `open` does, reading the partition into a tree.
#include <cstdio>
#include <cstring>
#include <string>

#include "common/checksum.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "flash/image.h"
#include "flash/layout.h"
#include "flash/table.h"

namespace {

constexpr std::uint32_t kTableSize = 0x10000;

int make(const char* sqsh, const char* out) {
  auto image = romsmith::host_fs::read_file(sqsh);
  if (!image) return 2;
  std::uint32_t used = static_cast<std::uint32_t>(image->size());
  std::uint32_t total = (used + 0xFFFF) & ~0xFFFFu;
  partition_table t{};
  t.magic = romsmith::flash::kMagicV1;
  t.count = 2;
  partition_info& table = t.tables[0];
  std::strcpy(table.name, "TABLE");
  table.total_size = kTableSize;
  table.used_size = kTableSize;
  table.file_system_type = romsmith::flash::kFsRaw;
  partition_info& root = t.tables[1];
  std::strcpy(root.name, "ROOT");
  root.start_addr = kTableSize;
  root.total_size = total;
  root.used_size = used;
  root.file_system_type = romsmith::flash::kFsSquashfs;
  root.crc32 = romsmith::crc32(image->data(), image->size());
  std::vector<std::uint8_t> flash(kTableSize + total, 0xFF);
  std::memcpy(flash.data() + kTableSize, image->data(), image->size());
  if (romsmith::flash::flash_table_write(&t, flash.data(), kTableSize) != 0) return 2;
  return romsmith::host_fs::write_file(out, flash.data(), flash.size()) ? 0 : 2;
}

int open(const char* path) {
  std::FILE* sink = std::fopen("/dev/null", "w");
  romsmith::console::set_streams(sink, nullptr);  // the scan's "other type" lines
  auto img = romsmith::flash::flash_load_bin(path);
  romsmith::console::set_streams(nullptr, nullptr);
  if (!img) return 1;
  partition_data* p = romsmith::flash::flash_get_partition(img->get(), "ROOT");
  return p && p->fs ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "make") return make(argv[2], argv[3]);
  if (argc == 3 && std::string(argv[1]) == "open") return open(argv[2]);
  std::fprintf(stderr, "usage: %s make IMAGE.sqsh FLASH.bin | open FLASH.bin\n", argv[0]);
  return 2;
}
