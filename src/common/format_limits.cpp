// Checking one entry against a format's limits.
#include "common/format_limits.h"

#include <cstdio>

namespace romsmith {

// Tests one entry against the limits in a fixed order and words the first one it breaks, so an
// entry beyond several is refused for one reason. Limits on the whole image or on distinct ids are
// not looked at here.
std::string limit_refusal(const FormatLimits& l, const EntryFacts& e) {
  char why[200];
  // Stays empty when no branch below writes, which is the answer for an entry that fits.
  why[0] = '\0';
  if (e.name > l.max_name) {
    std::snprintf(why, sizeof why, "name of %zu bytes, %s holds at most %zu", e.name, l.format,
                  l.max_name);
  } else if (l.max_path && e.path > l.max_path) {
    std::snprintf(why, sizeof why, "path of %zu bytes, %s holds at most %zu", e.path, l.format,
                  l.max_path);
  } else if (e.type == 'f' && e.size > l.max_file) {
    std::snprintf(why, sizeof why, "%llu bytes, %s holds files of at most %llu",
                  static_cast<unsigned long long>(e.size), l.format,
                  static_cast<unsigned long long>(l.max_file));
  } else if (e.uid > l.max_uid || e.gid > l.max_gid) {
    std::snprintf(why, sizeof why, "owner %u:%u, %s holds uids to %u and gids to %u", e.uid, e.gid,
                  l.format, l.max_uid, l.max_gid);
  } else if (e.type == 'l' && (e.target == 0 || e.target > l.max_target)) {
    // An empty target is refused too: with max_target 65535, lengths 0 and 65536 both land here.
    std::snprintf(why, sizeof why, "link target of %zu bytes, %s holds 1 to %zu", e.target,
                  l.format, l.max_target);
  } else if (!l.special_nodes && (e.type == 'c' || e.type == 'b' || e.type == 'p' || e.type == 's')) {
    std::snprintf(why, sizeof why, "%s holds no device nodes, fifos or sockets", l.format);
  }
  return why;
}

}  // namespace romsmith
