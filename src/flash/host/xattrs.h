// Extended attributes of host files: read from a tree being built, set on the copies
// unpack and get write.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "squashfs/xattr.h"

namespace romsmith::flash {

// The xattrs of host path `path` itself (a link is followed only with `follow`), in name
// order; empty when it has none or its file system keeps none. Nullopt, with errno set,
// when they cannot be read.
std::optional<squashfs::XattrList> read_host_xattrs(const std::string& path, bool follow = false);

// Sets xattrs where the process may (user.* on files and directories always, the other
// namespaces as root); what cannot be set is warned about on standard error once per
// name, for the whole run. Safe on several threads.
class HostXattrs {
 public:
  // On the open file `fd`.
  void set_fd(int fd, const squashfs::XattrList& set, const std::string& shown);
  // On `name` in directory `dirfd` itself, never on what a link names.
  void set_at(int dirfd, const std::string& name, const squashfs::XattrList& set, const std::string& shown);

 private:
  void warn(const squashfs::Xattr& x, int err, const std::string& shown);

  std::mutex mutex_;
  std::set<std::string> warned_;
};

}  // namespace romsmith::flash
