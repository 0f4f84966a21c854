// Test helpers for SquashFS trees: SHA-256 of contents, and a tree rendered as the
// sorted lines of the fixtures' .tree files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "squashfs/tree.h"

namespace romsmith::test {

std::string sha256_hex(const std::uint8_t* data, std::size_t n);
// "" without xattrs, else a tab and name=hex pairs in name order, joined by commas: the
// last field of a .tree line.
std::string xattr_field(const squashfs::XattrList* xattrs);
// One line per node as manifest_to_tree.py writes them, sorted by path bytes.
std::vector<std::string> tree_lines(const squashfs::squashfs_entry* root);
// The lines of a .tree file.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace romsmith::test
