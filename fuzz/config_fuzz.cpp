// Configuration text through the configuration reader, with a fixed set of data files
// beside it (fuzz/data/config/: raw bytes, a device tree, cramfs and SquashFS images),
// so partition lines can map real files and load their file systems.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/host_fs.h"
#include "common/numbers.h"
#include "flash/build/config.h"
#include "flash/settings.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {

constexpr std::size_t kMaxInput = 16u << 10;
// Sizes are the configuration author's to choose; asking for gigabytes only measures the
// allocator, so inputs naming any number above this are skipped.
constexpr std::uint64_t kMaxNumber = 16u << 20;

bool within_limits(std::string_view text) {
  if (text.find("..") != std::string_view::npos) return false;  // data files stay beside it
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(" \t\r\n\v\f", text[i])) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::strchr(" \t\r\n\v\f", text[j])) ++j;
    if (j > i && romsmith::str2int(text.substr(i, j - i)) > kMaxNumber) return false;
    i = j;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  static const std::string dir = [] {
    std::string d = romsmith::fuzz::scratch() + "/conf";
    romsmith::fuzz::copy_files(ROMSMITH_FUZZ_DATA "/config", d);
    return d;
  }();
  if (size > kMaxInput) return 0;
  if (!within_limits(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  const std::string conf = dir + "/flash.conf";
  if (!romsmith::host_fs::write_file(conf, data, size)) __builtin_trap();
  romsmith::fuzz::FreshCwd cwd;  // the file-system loaders' temporary files
  // Half the inputs are read as --strict reads them: a warning then ends the load.
  fl::flash_settings().strict = size % 2 == 1;
  romsmith::fuzz::run_to_end([&] {
    auto img = fl::flash_load_conf(conf.c_str());
    if (img.ok()) fl::flash_printf(img->get());
  });
  romsmith::fuzz::expect_only(cwd.path(), {});
  fl::reset_settings_for_test();
  fl::init_table_sect(1);
  return 0;
}
