// The .meta text and the key=value build options: parsed, written back and parsed
// again, which must give the same result.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "flash/fs/build_options.h"
#include "flash/host/meta.h"
#include "flash/image.h"
#include "fuzz_support.h"

namespace fl = romsmith::flash;

namespace {

constexpr std::size_t kMaxInput = 64u << 10;

// The parser takes the filesystem type, so one list is tried against three; a list it rejects is
// skipped, but one it accepts must format to text it accepts again.
void check_options(const std::vector<std::string>& items) {
  for (int type : {fl::kFsCramfs, fl::kFsSquashfs, fl::kFsMinifs}) {
    fl::BuildOptions o;
    if (!fl::parse_build_options(items, type, "fuzz", &o).is_ok()) continue;
    const std::vector<std::string> again = fl::format_build_options(o, type);
    fl::BuildOptions p;
    if (!fl::parse_build_options(again, type, "fuzz", &p).is_ok()) __builtin_trap();
    // Compares formatted text with formatted text, so the input's own spelling need not survive.
    if (fl::format_build_options(p, type) != again) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  romsmith::fuzz::run_to_end([&] {
    auto meta = fl::parse_meta(text, "fuzz");
    if (meta.ok()) {
      const std::string written = fl::format_meta(*meta);
      auto back = fl::parse_meta(written, "fuzz");
      // The ok() test comes first because *back may be read only after a successful parse.
      if (!back.ok() || fl::format_meta(*back) != written) __builtin_trap();
      check_options(meta->options);
    }
    // The same bytes as the columns of a configuration line.
    std::vector<std::string> items;
    std::size_t i = 0;
    // With " a=1\tb" the passes add "a=1" and "b"; trailing blanks leave j equal to i, so no empty
    // item is added.
    while (i < text.size()) {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < text.size() && text[j] != ' ' && text[j] != '\n' && text[j] != '\t') ++j;
      if (j > i) items.emplace_back(text.substr(i, j - i));
      i = j;
    }
    // Runs even when parse_meta refused the text, so the option parser also sees those bytes.
    check_options(items);
  });
  return 0;
}
