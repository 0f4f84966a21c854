// Writes the generated seeds of the fuzz corpora: small valid tables and images made
// with the test image builder. Run by hand after a format change:
//   romsmith_fuzz_seeds <fuzz/corpus>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "flash/image.h"
#include "support/image_builder.h"

namespace fl = romsmith::flash;
using romsmith::test::ImageSpec;
using romsmith::test::PartSpec;

namespace {

std::string g_root;

void put(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& b) {
  romsmith::host_fs::make_dir(g_root + "/" + target);
  std::string path = g_root + "/" + target + "/" + name;
  if (!romsmith::host_fs::write_file(path, b.data(), b.size())) std::perror(path.c_str());
}

std::vector<std::uint8_t> filler(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// Four partitions packed into a few KiB; `table_at` is on the loader's 512-byte grid.
ImageSpec small_image(int version, std::int8_t revision, std::uint32_t table_at) {
  ImageSpec s;
  s.table_version = version;
  s.revision = revision;
  s.table_offset = table_at;
  const std::uint32_t tsize = version == 4 ? 0x1000 : 0x400;
  std::uint32_t next = table_at + tsize;
  auto place = [&next](std::uint32_t total) {
    std::uint32_t at = next;
    next += total;
    return at;
  };
  s.parts.push_back({.name = "TABLE", .start = table_at, .total = tsize, .data = {}, .id = 1});
  s.parts.push_back({.name = "BOOT", .start = place(0x400), .total = 0x400,
                     .data = filler(300, 1), .id = 0});
  s.parts.push_back({.name = "ROOT", .start = place(0x800), .total = 0x800,
                     .data = filler(1500, 5), .id = 2, .reserved = version == 1 ? 0u : 0x100u,
                     .crc_enable = true});
  s.parts.push_back({.name = "DATA", .start = place(0x400), .total = 0x400,
                     .data = filler(64, 9), .fs_type = 5, .mode = 1, .id = 3,
                     .good_crc = false, .version = 3, .update_tags = 2,
                     .write_protect = true});
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  for (int version : {1, 2, 4}) {
    for (std::int8_t revision : {std::int8_t{101}, std::int8_t{102}}) {
      const std::string tag = "v" + std::to_string(version) + "_r" + std::to_string(revision);
      ImageSpec spec = small_image(version, revision, version == 1 ? 0 : 0x200);
      std::vector<std::uint8_t> image = romsmith::test::build_image(spec);
      put("image", tag + ".bin", image);
      partition_table t = romsmith::test::make_table(spec);
      std::vector<std::uint8_t> table(version == 4 ? fl::kLayoutV4.size
                                      : version == 2 ? fl::kLayoutV2.size
                                                     : fl::kLayoutV1.size);
      fl::write_table_for_version(version, &t, table.data(), table.size());
      put("table", tag + ".bin", table);
    }
  }
  return 0;
}
