// Wildcard matching by backtracking over the pattern; "**" tries each component boundary.
#include "common/glob.h"

#include <cstddef>

namespace romsmith {

namespace {

// One "[...]" at the start of `p` against `c`: its length in *used, or 0 when `p` holds
// no closing ']' (then '[' is a plain character).
bool match_set(std::string_view p, char c, std::size_t* used) {
  std::size_t i = 1;
  const bool negate = i < p.size() && (p[i] == '!' || p[i] == '^');
  if (negate) ++i;
  bool hit = false;
  const std::size_t first = i;
  for (; i < p.size() && (p[i] != ']' || i == first); ++i) {
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    char hi = lo;
    if (i + 2 < p.size() && p[i + 1] == '-' && p[i + 2] != ']') {
      hi = p[i + 2];
      i += 2;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  if (i >= p.size()) {
    *used = 0;
    return false;
  }
  *used = i + 1;
  return hit != negate && c != '/';
}

bool match(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.size() >= 2 && p[0] == '*' && p[1] == '*') {
      p.remove_prefix(2);
      const bool whole = !p.empty() && p[0] == '/';  // "**/": zero or more components
      if (whole) p.remove_prefix(1);
      for (std::size_t i = 0; i <= s.size(); ++i)
        if ((!whole || i == 0 || s[i - 1] == '/') && match(p, s.substr(i))) return true;
      return false;
    }
    if (p[0] == '*') {
      p.remove_prefix(1);
      for (std::size_t i = 0; i <= s.size(); ++i) {
        if (match(p, s.substr(i))) return true;
        if (i < s.size() && s[i] == '/') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p[0] == '?') {
      if (s[0] == '/') return false;
    } else if (p[0] == '[') {
      std::size_t used = 0;
      const bool hit = match_set(p, s[0], &used);
      if (used > 0) {
        if (!hit) return false;
        p.remove_prefix(used);
        s.remove_prefix(1);
        continue;
      }
      if (s[0] != '[') return false;
    } else {
      if (p[0] == '\\' && p.size() > 1) p.remove_prefix(1);
      if (p[0] != s[0]) return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && pattern[0] == '/') pattern.remove_prefix(1);
  return match(pattern, path);
}

}  // namespace romsmith
