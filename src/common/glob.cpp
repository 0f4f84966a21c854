// Wildcard matching by backtracking over the pattern, each (pattern, path) position
// that failed remembered: a pattern of many stars costs pattern x path steps at most.
#include "common/glob.h"

#include <cstddef>
#include <vector>

namespace romsmith {

namespace {

class Matcher {
 public:
  Matcher(std::string_view p, std::string_view s) : p_(p), s_(s) {}

  bool match(std::size_t pi, std::size_t si) {
    while (pi < p_.size()) {
      if (p_[pi] == '*') return star(pi, si);
      if (si == s_.size()) return false;
      const char c = s_[si];
      if (p_[pi] == '?') {
        if (c == '/') return false;
        ++pi;
      } else if (std::size_t used = 0; p_[pi] == '[' && set_length(pi, &used)) {
        if (!in_set(pi, used, c)) return false;
        pi += used;
      } else {
        if (p_[pi] == '\\' && pi + 1 < p_.size()) ++pi;
        if (p_[pi] != c) return false;
        ++pi;
      }
      ++si;
    }
    return si == s_.size();
  }

 private:
  // "*" within one component, "**" across them ("**/" also over none).
  bool star(std::size_t pi, std::size_t si) {
    if (failed(pi, si)) return false;
    bool hit = false;
    if (pi + 1 < p_.size() && p_[pi + 1] == '*') {
      std::size_t next = pi + 2;
      const bool whole = next < p_.size() && p_[next] == '/';
      if (whole) ++next;
      for (std::size_t i = si; i <= s_.size() && !hit; ++i)
        hit = (!whole || i == si || s_[i - 1] == '/') && match(next, i);
    } else {
      for (std::size_t i = si; i <= s_.size() && !hit; ++i) {
        hit = match(pi + 1, i);
        if (i < s_.size() && s_[i] == '/') break;
      }
    }
    if (!hit) mark_failed(pi, si);
    return hit;
  }

  bool failed(std::size_t pi, std::size_t si) const {
    return !failed_.empty() && failed_[pi * (s_.size() + 1) + si];
  }
  void mark_failed(std::size_t pi, std::size_t si) {
    if (failed_.empty()) failed_.assign((p_.size() + 1) * (s_.size() + 1), false);
    failed_[pi * (s_.size() + 1) + si] = true;
  }

  // The length of the "[...]" at pi; false when no ']' closes it (then '[' is plain).
  bool set_length(std::size_t pi, std::size_t* used) const {
    std::size_t i = pi + 1;
    if (i < p_.size() && (p_[i] == '!' || p_[i] == '^')) ++i;
    const std::size_t first = i;
    for (; i < p_.size() && (p_[i] != ']' || i == first); ++i)
      if (p_[i] == '\\' && i + 1 < p_.size()) ++i;
    if (i >= p_.size()) return false;
    *used = i + 1 - pi;
    return true;
  }

  bool in_set(std::size_t pi, std::size_t used, char c) const {
    std::size_t i = pi + 1;
    const std::size_t end = pi + used - 1;  // the closing ']'
    const bool negate = p_[i] == '!' || p_[i] == '^';
    if (negate) ++i;
    bool hit = false;
    for (; i < end; ++i) {
      char lo = p_[i];
      if (lo == '\\' && i + 1 < end) lo = p_[++i];
      char hi = lo;
      if (i + 2 < end && p_[i + 1] == '-') {
        hi = p_[i + 2];
        i += 2;
      }
      if (c >= lo && c <= hi) hit = true;
    }
    return hit != negate && c != '/';
  }

  std::string_view p_;
  std::string_view s_;
  std::vector<bool> failed_;  // by pattern x path position, made at the first failed star
};

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && pattern[0] == '/') pattern.remove_prefix(1);
  return Matcher(pattern, path).match(0, 0);
}

}  // namespace romsmith
