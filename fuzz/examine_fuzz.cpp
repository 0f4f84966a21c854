// Image files through check, map and diff (the second image being the first with one
// byte changed): no crash, no read outside the input, and an image never differs from
// itself.
#include <cstdint>
#include <string>

#include "flash/examine/check.h"
#include "flash/examine/diff.h"
#include "flash/examine/image_file.h"
#include "flash/examine/map.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {
constexpr std::size_t kMaxInput = 1u << 20;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  const std::string a = romsmith::fuzz::put_file("a.bin", data, size);
  std::string changed(reinterpret_cast<const char*>(data), size);
  if (size > 0) changed[size / 2] = static_cast<char>(changed[size / 2] ^ 0x5A);
  const std::string b = romsmith::fuzz::put_file("b.bin", reinterpret_cast<const std::uint8_t*>(changed.data()), size);
  romsmith::fuzz::FreshCwd cwd;  // the tree loaders' temporary files
  romsmith::fuzz::run_to_end([&] {
    const romsmith::Result<fl::CheckReport> r = fl::check_image_file(a.c_str(), 2);
    if (r) (void)fl::check_text(a.c_str(), *r);
    (void)fl::check_json(a.c_str(), r);
    if (auto img = fl::inspect_open(a.c_str(), 2)) {
      (void)fl::map_svg(**img, "fuzz", false);
      (void)fl::map_svg(**img, "fuzz", true);
    }
    fl::DiffReport same = fl::diff_image_files(a.c_str(), a.c_str());
    if (same.status && !same.lines.empty()) __builtin_trap();  // an image differs from itself
    fl::DiffReport d = fl::diff_image_files(a.c_str(), b.c_str());
    (void)fl::diff_text(d);
    (void)fl::diff_json(a.c_str(), b.c_str(), d);
  });
  return 0;
}
