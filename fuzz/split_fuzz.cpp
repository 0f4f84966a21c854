// Merged files through the splitter: members land in the output directory and nowhere
// else, as plain files.
#include <cstdint>

#include "common/host_fs.h"
#include "flash/build/merge.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {
// Members may overlap, so the bytes written grow with descriptors times input size.
constexpr std::size_t kMaxInput = 64u << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  if (!romsmith::host_fs::write_file("in.merge", data, size)) __builtin_trap();
  romsmith::fuzz::run_to_end([&] {
    (void)fl::image_split("in.merge", "out");
    (void)fl::image_split("in.merge", nullptr);  // beside the input: "in.merge.split"
  });
  romsmith::fuzz::expect_only(cwd.path(), {"in.merge", "out", "in.merge.split"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/in.merge.split");
  return 0;
}
