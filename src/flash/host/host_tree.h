// A host directory read as the tree a file system is built from: every entry's type and
// attributes, with a `.meta` laid over what the host reports, checked against what the
// target format can hold before anything is built.
#pragma once

#include <cstdint>
#include <optional>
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
  squashfs::XattrList xattrs;  // the meta's, with the host's laid over them
  std::vector<HostNode> children;  // sorted by name bytes
};

// What a target format holds (its layout's table); anything beyond is an error naming
// the file.
using HostLimits = FormatLimits;

// Owners and exclusions of one build.
struct HostPolicy {
  bool host_owners = false;  // entries no meta line describes take the host's owners
  bool all_root = false;     // every entry 0:0
  std::optional<std::uint32_t> uid;  // forced on every entry
  std::optional<std::uint32_t> gid;
  std::vector<std::string> excludes;  // patterns from the tree's top (glob_match)
  std::string meta_source;            // what warnings call the meta
};

// Reads `dir` without following any symbolic link. Attributes: a meta line of the same
// path and type gives mode, owner, time and device numbers, but a host mode or time that
// differs from what the line's host stamp says unpack wrote is an edit made there and
// wins; otherwise the host's permission bits and time with owner 0:0. Extended
// attributes: the meta's, each replaced by the host's value of that name, then the
// host's other ones. `policy` then sets owners, and leaves out every excluded path and
// what lies below it. Meta lines of directories, files and links that name no path of
// the directory are warned about once, with their count and the first few. Device
// nodes, fifos and sockets the meta
// lists but the host lacks (a process that is not root cannot make devices) are added.
// Failed, after "error: <file>: <reason>" on standard output, for an unreadable entry or
// anything `limits` refuses.
Result<HostNode> scan_host_tree(const std::string& dir, const Meta* meta, const HostLimits& limits,
                                const HostPolicy& policy = {});

}  // namespace romsmith::flash
