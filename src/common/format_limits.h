// What a file-system format can hold of one entry. Each format's layout.h has its one
// table; every builder of that format refuses, by name, what lies beyond it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace romsmith {

struct FormatLimits {
  const char* format = "";
  std::size_t max_name = 255;          // bytes of one name
  std::size_t max_path = 0;            // bytes of a path inside the file system; 0: no limit
  std::uint64_t max_file = UINT64_MAX;  // bytes of a regular file
  std::uint32_t max_uid = UINT32_MAX;
  std::uint32_t max_gid = UINT32_MAX;
  std::size_t max_target = 65535;      // bytes of a symbolic link's target (at least 1)
  bool special_nodes = true;           // devices, fifos, sockets
  std::uint64_t max_image = 0;         // bytes of the whole image; 0: no limit
  std::size_t max_ids = SIZE_MAX;      // distinct uid and gid values together
  std::size_t max_uids = SIZE_MAX;     // distinct uids
  std::size_t max_gids = SIZE_MAX;     // distinct gids, other than a node's own uid
};

// One entry as the limits see it: its type as a meta letter (d f l c b p s), the
// lengths of its name, path and link target, its size, owner and group.
struct EntryFacts {
  char type = 'f';
  std::size_t name = 0;
  std::size_t path = 0;
  std::uint64_t size = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::size_t target = 0;
};

// Why `e` cannot be stored under `l` ("16777216 bytes, cramfs holds files of at most
// 16777215"), or "" when it can.
std::string limit_refusal(const FormatLimits& l, const EntryFacts& e);

}  // namespace romsmith
