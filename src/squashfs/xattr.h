// Extended attributes of a tree entry, as full names ("user.comment") with their values.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace romsmith::squashfs {

struct Xattr {
  std::string name;  // with its namespace prefix
  std::vector<std::uint8_t> value;
  auto operator<=>(const Xattr&) const = default;
};

using XattrList = std::vector<Xattr>;
// Shared: every name of an inode, and every inode an image gave one id, holds the same set.
using XattrSet = std::shared_ptr<const XattrList>;

}  // namespace romsmith::squashfs
