// Exclusion patterns: any pattern against any path ends (the matcher remembers failed
// positions), and every path matches itself with each character escaped.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/glob.h"
#include "fuzz_support.h"

namespace {

constexpr std::size_t kMaxInput = 8192;  // a 4096-byte pattern against a 4096-byte path

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string_view pattern = text.substr(0, cut);
  const std::string_view path = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  (void)romsmith::glob_match(pattern, path);
  std::string plain;
  for (char c : path) (plain += '\\') += c;
  if (!path.empty() && path[0] != '/' && !romsmith::glob_match(plain, path)) __builtin_trap();
  return 0;
}
