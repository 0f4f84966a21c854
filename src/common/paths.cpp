// Path helpers.
#include "common/paths.h"

#include <cstring>

namespace romsmith {

std::string catpath(std::string_view dir, std::string_view file) {
  std::string out(dir);
  // When dir ends with "/" and file begins with one, both stay: "a/" and "/b" give "a//b".
  bool dir_ends = !dir.empty() && dir.back() == '/';
  bool file_starts = !file.empty() && file.front() == '/';
  if (!dir_ends && !file_starts) out += '/';
  out += file;
  return out;
}

std::string tree_child(std::string_view dir, std::string_view name) {
  // The root becomes an empty prefix, so "/" and "bin" give "/bin" and not "//bin".
  std::string out(dir == "/" ? std::string_view() : dir);
  out += '/';
  out += name;
  return out;
}

std::string basename(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view rest = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t bs = rest.rfind('\\');
  if (bs != std::string_view::npos) rest = rest.substr(bs + 1);
  return std::string(rest);
}

namespace {
bool is_sep(char c) { return c == '/' || c == '\\'; }
}  // namespace

std::string dirname(std::string_view path) {
  // POSIX dirname semantics with two separators: trailing separators do not count,
  // then drop the last component and the separators before it.
  std::size_t n = path.size();
  while (n > 1 && is_sep(path[n - 1])) --n;
  if (n == 0) return ".";
  // Trimming stops at one character, so "///" arrives here as "/". The separator found is the one
  // returned, so a lone "\\" comes back as "\\".
  if (n == 1 && is_sep(path[0])) return std::string(1, path[0]);
  // For "/a//b/", n is 5 after trimming, the next loop stops at i = 4 before "b", and the one
  // after it drops both slashes to leave "/a".
  std::size_t i = n;
  while (i > 0 && !is_sep(path[i - 1])) --i;
  if (i == 0) return ".";
  while (i > 1 && is_sep(path[i - 1])) --i;
  if (i == 1 && is_sep(path[0])) return std::string(1, path[0]);
  return std::string(path.substr(0, i));
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string printable(std::string_view name) {
  std::string out;
  // Bytes from 0x80 up become '?' whether char is signed (they are negative) or unsigned (they
  // exceed 0x7E).
  for (char c : name) out += (c >= 0x20 && c < 0x7F) ? c : '?';
  return out;
}

std::string strndup(const char* s, std::size_t n) {
  if (!s) return std::string();
  // The bound is tested before the byte is read, so s needs no terminator within its first n
  // characters.
  std::size_t len = 0;
  while (len < n && s[len]) ++len;
  return std::string(s, len);
}

}  // namespace romsmith
