// Building a cramfs, SquashFS or minifs image from a host directory, with the
// attributes and options of a `.meta` beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"
#include "cramfs/base.h"
#include "flash/fs/build_options.h"
#include "flash/host/host_tree.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::flash {

// What a directory builder of type `fs_type` (SquashFS: of `squashfs_version`) can hold:
// names, sizes, owners, kinds.
HostLimits limits_for(int fs_type, int squashfs_version = 4);

// Warns on standard error, naming them, about the files below host directory `dir` whose
// extended attributes a `format` image (one without them) does not store.
void warn_xattrs_not_stored(const std::string& dir, const char* format);

// The pages a cramfs build may copy from o.base (a flash image or a cramfs image); an
// empty index without a base. Failed, said on standard error, when the base cannot be
// read or holds no readable cramfs image where one is expected.
Result<std::unique_ptr<cramfs::PageBase>> load_cramfs_base(const BuildOptions& o,
                                                           const char* where);

// mkcramfs: the cramfs image of `dir`, laid out as mkcramfs does, written to `image`
// (replaced only once complete), with the key=value `options`: base=FILE alone keeps
// that build; owners, uid, gid and exclusions make it a directory build (as
// build_fs_from_directory). Failed with the value 1 for a bad option or base or a
// failed directory build, as the writer says otherwise; fatal as the builders'.
Status make_cramfs_file(const char* dir, const char* image, const std::vector<std::string>& options);

// The meta file that belongs to directory `dir`: `dir` + ".meta".
std::string meta_path_for(const std::string& dir);

// Builds the image of a file system of type `fs_type` (kFsCramfs, kFsSquashfs,
// kFsMinifs) from `dir`. Options: the defaults, then the meta's "option" lines, then
// `options`. cramfs is laid out as mkcramfs does, SquashFS with the builder saving uses
// (version 4 with its compressor, or version 3 LZMA), minifs as mkminifs loads a directory. Symbolic links
// are stored as links, never followed. Failed, with a message naming the file (`where`
// names the caller), when the meta or an option is bad or an entry cannot be held;
// fatal with the builders' own fatal results. A SquashFS image comes in a buffer with
// room for `room` bytes (the partition it fills, say), reserved as it is built.
Result<std::vector<std::uint8_t>> build_fs_from_directory(int fs_type, const std::string& dir,
                                                          const std::vector<std::string>& options,
                                                          const char* where, std::size_t room = 0);
// The same for SquashFS, the image left in its temporary file: what is written out
// whole needs no copy of it in memory. With `into` (a new file's descriptor), built
// straight in that file instead.
Result<squashfs::writer::BuiltImage> build_squashfs_from_directory(const std::string& dir,
                                                                   const std::vector<std::string>& options,
                                                                   const char* where, int into = -1);

}  // namespace romsmith::flash
