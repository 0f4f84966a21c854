// A host directory read as the tree a file system is built from: every entry's type and
// attributes, with a `.meta` laid over what the host reports, checked against what the
// target format can hold before anything is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/format_limits.h"
#include "common/status.h"
#include "flash/host/meta.h"

namespace romsmith::flash {

struct HostNode {
  std::string name;          // "" for the root
  std::string path;          // inside the file system: "/", "/a/b"
  std::string host;          // the host path; "" for a node only the meta lists
  char type = 'd';           // as in the meta: d f l c b p s
  std::uint32_t mode = 0;    // permission, set-id and sticky bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mtime = 0;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string target;        // symbolic links
  std::uint64_t size = 0;    // regular files
  std::uint64_t link_key = 0;  // equal and non-zero for host hard links of one file
  std::vector<HostNode> children;  // sorted by name bytes
};

// What a target format holds (its layout's table); anything beyond is an error naming
// the file.
using HostLimits = FormatLimits;

// Reads `dir` without following any symbolic link. Attributes: a meta line of the same
// path and type gives mode, owner, time and device numbers; otherwise the host's
// permission bits and time with owner 0:0. Device nodes, fifos and sockets the meta
// lists but the host lacks (a process that is not root cannot make devices) are added.
// Failed, after "error: <file>: <reason>" on standard output, for an unreadable entry or
// anything `limits` refuses.
Result<HostNode> scan_host_tree(const std::string& dir, const Meta* meta, const HostLimits& limits);

}  // namespace romsmith::flash
