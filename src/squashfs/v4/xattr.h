// SquashFS 4.0 xattr tables: the sets an image's inodes name by xattr id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "squashfs/reader/metadata.h"
#include "squashfs/v4/layout.h"
#include "squashfs/xattr.h"

namespace romsmith::squashfs::v4 {

// Limits of the Linux kernel's interface: longer names or values cannot be set on a
// host or listed from the box, so an image holding them is damaged.
constexpr std::size_t kXattrNameMax = 255;
constexpr std::size_t kXattrValueMax = 65536;

// Every set of the xattr table at sb.xattr_id_table_start, by id (none: no sets).
// False, with the fault on standard error, on any damage: a header, pointer list, id,
// key or value that does not lie where it says, an unknown namespace, an oversized or
// repeated name.
bool read_xattr_sets(const reader::MetaReader& meta, const squashfs_super_block& sb,
                     std::vector<XattrSet>& sets);

// The checker's walk of the same table: every fault found (as read_xattr_sets says
// them, without printing), and the number of ids when the table could be read (else 0).
struct XattrCheck {
  std::vector<std::string> faults;
  std::uint32_t ids = 0;
};
XattrCheck check_xattr_table(const reader::MetaReader& meta, std::uint64_t table_start,
                             std::uint64_t bytes_used);

// The namespace code of a full name and the name without its prefix; false when the
// namespace cannot be stored (only user., trusted. and security. can).
bool split_xattr_name(const std::string& full, std::uint16_t* type, std::string* rest);

}  // namespace romsmith::squashfs::v4
