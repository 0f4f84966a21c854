// The key=value build options of a file system made from a directory: the columns
// after the tenth of a configuration's partition line, the arguments of `mksquashfs`,
// and the "option" lines of a `.meta` file.
//
// SquashFS: version=4 | 3 | 3.0 | 3.1   (3: the LZMA variant; 3 means 3.1)
//           block_size=N                (4096 to 1048576, a power of two; 131072)
//           comp=gzip|lzma|lzo|xz|lz4|zstd   (version 4 compressor; xz)
//           X<option>=V                 (version 4: the compressor's options, named as
//                                        mksquashfs's -X options; Xhc stands alone)
//           bcj=none | x86,powerpc,ia64,arm,armthumb,sparc   (version 4 xz; none)
//           dict_size=N                 (version 4 xz dictionary; the block size)
//           flags=N                     (superblock flags honoured by the builder)
//           mkfs_time=N                 (creation time; the current time)
//           base=FILE                   (blocks of equal content taken from FILE)
// minifs:   size=N                      (volume size, a multiple of 64 KiB; 20 MiB)
// cramfs:   base=FILE                   (as for SquashFS)
// Every type: owners=host | root        (owners of entries no meta line describes: the
//                                        host's, or 0:0 for every entry; unset: the host's
//                                        when the process is root, else 0:0)
//           uid=N, gid=N                (every entry's owner, forced)
//           exclude=PATTERN             (repeatable: paths from the tree's top, with *, ?,
//                                        [...] and **; a directory takes its subtree)
//           exclude_from=FILE           (patterns one per line, # comments; a relative
//                                        FILE lies beside the directory, as its .meta)
// base: a flash image or a SquashFS/cramfs image; its blocks of equal content, coded
// with the same block size and compressor options, are copied instead of coded. A
// relative path from a .meta is taken from the meta's folder. Numbers as in the
// configuration (decimal with K/M, or 0x).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "minifs/layout.h"
#include "squashfs/v4/compressor.h"

namespace romsmith::flash {

struct BuildOptions {
  int version = 4;
  int minor = 1;                         // version 3
  std::uint32_t block_size = 131072;
  int compression = squashfs::v4::kXzCompression;  // version 4
  std::vector<std::string> comp_items;   // the X options given, "key=value" in order
  std::uint32_t bcj = 0;                 // filter mask: bit 0 x86 ... bit 5 sparc
  std::uint32_t dict_size = 0;           // 0: the block size
  std::optional<std::uint32_t> flags;    // unset: the builder's defaults
  std::optional<std::uint32_t> mkfs_time;
  std::uint64_t volume_size = minifs::kDefaultVolumeSize;
  enum class Owners { host, root };
  std::optional<Owners> owners;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::vector<std::string> excludes;      // patterns
  std::vector<std::string> exclude_from;  // files of patterns, as given
  std::string base;                       // an image to take coded blocks from
};

// Applies `items` ("key=value") in order onto *opts for a file system of type `fs_type`
// (a type code). Failed after "error: <where>: <reason>" on standard output for an
// unknown key, a key the type does not take, or a value out of range.
Status parse_build_options(const std::vector<std::string>& items, int fs_type, const char* where,
                           BuildOptions* opts);

// The items that reproduce `opts` for `fs_type`, every key spelled out.
std::vector<std::string> format_build_options(const BuildOptions& opts, int fs_type);

// The version 4 compressor settings `opts` give: the compressor's defaults for the
// block size, then bcj and dict_size (xz), then the X options. Failed after
// "error: <where>: <reason>" on standard output for an option the compressor refuses.
Result<squashfs::v4::CompressorOptions> compressor_settings(const BuildOptions& opts, const char* where);

// The BCJ filter names of a mask, comma separated ("none" for 0).
std::string bcj_names(std::uint32_t mask);

}  // namespace romsmith::flash
