// The xattr tables of a SquashFS 4.0 image being built.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/status.h"
#include "squashfs/writer/deflate.h"
#include "squashfs/xattr.h"

namespace romsmith::squashfs::writer {

// Gives each set an id as inodes are written, laid out as mksquashfs lays them out:
// identical sets share one id, a value of 8 bytes or more met again is stored once and
// referred to, and one over 128 bytes is stored on its own before the set's pairs.
class XattrWriter {
 public:
  XattrWriter(BlockEncoder* codec, bool stored);

  // The id of `set` (null or empty: kNoXattrIndex) for the inode at `path`. A name
  // whose namespace cannot be stored is left out after a warning naming it.
  Result<std::uint32_t> id(const XattrList* set, const std::string& path);
  bool empty() const { return count_ == 0; }
  // The key/value blocks, the id blocks, the header and its pointer list, appended to
  // `out`, whose first byte lands at `pos`. Returns the header's position.
  Result<std::uint64_t> place(std::uint64_t pos, std::vector<std::uint8_t>& out);

 private:
  // u32 length and bytes, remembered for later pairs to refer to.
  Status write_value(const std::vector<std::uint8_t>& value);
  Status write_pair(std::uint16_t type, const std::string& name, const std::vector<std::uint8_t>& value);

  MetadataWriter kv_;
  MetadataWriter ids_;
  std::map<std::string, std::uint32_t> set_ids_;  // encoded set -> id
  std::map<std::vector<std::uint8_t>, std::uint64_t> values_;  // value -> its first place
  std::vector<std::uint8_t> entries_;
  std::uint32_t count_ = 0;
};

}  // namespace romsmith::squashfs::writer
