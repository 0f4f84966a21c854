// The `.meta` text that travels beside an unpacked file system: one line per entry with
// the attributes a host directory may not keep (type, permission bits, owner, time,
// link target, device numbers), and the options the file system was built with.
//
//   # comment
//   option <key>=<value>
//   <path> <type> <mode> <uid> <gid> <mtime> [<link target> | <major> <minor>]
//
// <path> is absolute inside the file system ("/" the root); <type> is one of d f l c b
// p s (directory, regular file, symbolic link, character and block device, fifo,
// socket); <mode> the permission, set-id and sticky bits in octal; <uid>, <gid> and
// <mtime> decimal. Paths and targets escape every byte below 0x21, 0x7F and '\' as
// \xHH, so a field never holds white space. Lines after an entry's line add to it:
//
//   xattr <name> 0x<hex value>    an extended attribute (name escaped as paths are)
//   host <mode> <mtime>           what unpack gave the host copy (octal bits, time)
//
// Metas without them (older ones) read as before.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "squashfs/xattr.h"

namespace romsmith::flash {

// The permission bits and time unpack gave an entry's host copy: a host that differs
// from them was edited there.
struct HostStamp {
  std::uint32_t mode = 0;
  std::uint32_t mtime = 0;
  bool operator==(const HostStamp&) const = default;
};

struct MetaEntry {
  char type = 'f';
  std::uint32_t mode = 0;  // 07777 at most
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mtime = 0;
  std::string target;      // symbolic links
  std::uint32_t major = 0;  // device nodes: at most 4095
  std::uint32_t minor = 0;  // at most 0xFFFFF
  squashfs::XattrList xattrs;     // in file order, names unique
  std::optional<HostStamp> host;  // none: nothing known about the host copy
};

struct Meta {
  std::vector<std::string> options;               // "key=value", in file order
  std::map<std::string, MetaEntry> entries;       // by path
  std::vector<std::string> order;                 // paths in file order
};

// Parses meta text. Failed with "error: <source>:<line>: <reason>" on standard output
// for a malformed line, a path that is not absolute or has an empty, "." or ".."
// component, a duplicate path, or a number out of range; nothing is kept then.
Result<Meta> parse_meta(std::string_view text, const char* source);

// Reads and parses the file `path`; failed (message printed) when it cannot be read.
Result<Meta> read_meta_file(const std::string& path);

// The text of `meta`: a heading, the options, then the entries in `order`.
std::string format_meta(const Meta& meta);

// The field encoding used for paths and link targets, and its inverse (false for a
// malformed escape).
std::string escape_field(std::string_view raw);
bool unescape_field(std::string_view field, std::string* out);

// The type letter of a st_mode value; 0 for an unknown type.
char meta_type_of_mode(std::uint32_t mode);
// The S_IF* bits of a type letter.
std::uint32_t meta_mode_of_type(char type);

// A device number in the Linux 32-bit form (major in bits 8-19, minor in bits 0-7 and
// 20-31); the rows decode what their formats store.
std::uint32_t encode_dev(std::uint32_t major, std::uint32_t minor);

}  // namespace romsmith::flash
