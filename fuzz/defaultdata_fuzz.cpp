// The default data conversion over three hostile channel stores. The input packs them:
// two little-endian 16-bit lengths (sat.db, tp.db), those two files, then prog.db.
#include <cstdint>
#include <string>

#include "common/bytes.h"
#include "common/host_fs.h"
#include "fuzz_support.h"
#include "stb/convert/default_data.h"

namespace stb = romsmith::stb;

namespace {
constexpr std::size_t kMaxInput = 256u << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput || size < 4) return 0;
  const std::size_t sat = romsmith::load_le16(data);
  const std::size_t tp = romsmith::load_le16(data + 2);
  if (sat + tp > size - 4) return 0;
  romsmith::fuzz::FreshCwd cwd;
  const std::uint8_t* p = data + 4;
  if (!romsmith::host_fs::make_dir("in") || !romsmith::host_fs::write_file("in/sat.db", p, sat) ||
      !romsmith::host_fs::write_file("in/tp.db", p + sat, tp) ||
      !romsmith::host_fs::write_file("in/prog.db", p + sat + tp, size - 4 - sat - tp))
    __builtin_trap();
  romsmith::fuzz::run_to_end([] { (void)stb::convert_default_data("in", "default.bin"); });
  romsmith::fuzz::expect_only(cwd.path(), {"in", "default.bin"});
  romsmith::fuzz::expect_only(cwd.path() + "/in", {"sat.db", "tp.db", "prog.db"});
  return 0;
}
