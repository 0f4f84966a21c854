// str2int and trim.
#include "common/numbers.h"

#include <cstring>

namespace romsmith {

// Reads numbers leniently from left to right, each suffix letter multiplying the value so far, and
// strips white space in place or into a new string. There is no error result: text without a
// leading number gives 0, just as "0" does.
std::uint64_t str2int(std::string_view s) {
  if (s.empty()) return 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::uint32_t v = 0;
    for (std::size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else break;
      // The shift drops high digits, so the last eight count: 0x123456789 gives 0x23456789.
      v = (v << 4) | d;
    }
    return v;
  }
  std::uint64_t v = 0;
  // "1K5" runs 1, 1024, then 1024 * 10 + 5 = 10245.
  for (char c : s) {
    if (c >= '0' && c <= '9') v = v * 10 + static_cast<std::uint64_t>(c - '0');
    else if (c == 'K' || c == 'k') v *= 1024ull;
    else if (c == 'M' || c == 'm') v *= 1048576ull;
    else if (c == 'G' || c == 'g') v *= 1073741824ull;
    else if (c == 'T' || c == 't') v = (v & 0xFFFFFFFFull) << 40;
    else break;
  }
  return v;
}

std::uint64_t str2int(const char* str) {
  return str ? str2int(std::string_view(str)) : 0;
}

bool is_trim_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char* trim(char* str) {
  if (!str) return str;
  std::size_t start = 0;
  while (str[start] && is_trim_space(str[start])) ++start;
  // The ranges overlap, hence memmove; the extra byte brings the terminator along.
  if (start) std::memmove(str, str + start, std::strlen(str + start) + 1);
  std::size_t n = std::strlen(str);
  while (n > 0 && is_trim_space(str[n - 1])) str[--n] = '\0';
  return str;
}

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_trim_space(s[b])) ++b;
  while (e > b && is_trim_space(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace romsmith
