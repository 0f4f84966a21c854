// The cramfs image writer: reads a host directory into a writer's tree, shares the
// data of identical files, lays out directories and compressed data, and seals the
// superblock with a CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/host_fs.h"
#include "common/status.h"
#include "cramfs/tree.h"

namespace romsmith::cramfs {

// Reads `dirname` into a new writer's tree: permission bits as lstat reports them,
// owners 0, links with their targets as content, device numbers, fifos and sockets;
// names sorted by their bytes. Adds a size estimate to *estimate when given. Failed:
// the directory's own status cannot be read (reported). Fatal(8): a listing fails or a
// name is too long (message printed).
Result<Tree> cramfs_parse_directory(const char* dirname, std::int64_t* estimate);

// Builds the image of a writer's tree; files of identical content share one copy of it
// when their stored mode, uid and gid agree (linked through `same`). Failed after "not
// enough space allocated..." when the image outgrows its bound; fatal(8) for the
// format's hard limits.
Result<std::vector<std::uint8_t>> cramfs_mmap(entry* root);

// An image built beside the one its tree reads from without holding a second copy of
// the contents: the directory region in memory, the data in an unnamed scratch file.
class ScratchImage {
 public:
  std::size_t size() const { return size_; }
  // Puts the image's size() bytes at dst, the superblock's CRC-32 filled in; false
  // (errno set, dst's bytes then undefined) when the scratch file cannot be read back.
  bool read_into(std::uint8_t* dst) const;

 private:
  friend Result<ScratchImage> cramfs_build_scratch(entry* root, int* scratch_error);
  std::unique_ptr<host_fs::TempFile> file_;
  std::vector<std::uint8_t> head_;
  std::size_t size_ = 0;
};

// As cramfs_mmap, the same bytes, with the file "tmp_XXXXXX" of host_fs::TempFile as
// scratch space. Failed also when that file cannot be made or written: then without a
// message and with *scratch_error set to the reason (an errno value), so that the caller
// may build in memory instead.
Result<ScratchImage> cramfs_build_scratch(entry* root, int* scratch_error);

// Builds the image and writes it to `filename` (mode 0666 less the umask). The file is
// replaced only by a complete image. Failed (-1) after "ROM image write failed";
// fatal(8) as cramfs_mmap.
Status mkfs_cramfs_image(entry* root, const char* filename);

// cramfs_parse_directory, then mkfs_cramfs_image; pages equal to one of `base`'s are
// copied from it.
Status mkfs_cramfs(const char* dirname, const char* filename, const PageBase* base = nullptr);

// For a writer's tree read back from a dump of `loaded`: every node found at the same
// path in `loaded` (with the same file type) takes its mode, uid and gid, and the
// links, device nodes, fifos and sockets of `loaded`, which a dump cannot carry, are
// put back, links with their targets as content.
void cramfs_restore_from(entry* built, const entry* loaded);

// The writer's tree that dumping `loaded` into a fresh directory, reading that back
// and cramfs_restore_from(…, loaded) would give, made without the round trip: names
// sorted by their bytes, directories of one name merged and of two files of one name
// the later kept, as the dump leaves them; permission bits for nodes the dump made as
// the umask shapes them. Regular files borrow their content from `loaded`, which must
// outlive the tree.
Result<Tree> cramfs_rebuild_tree(const entry* loaded);

// Threads used to compress blocks: 0 picks the hardware's count (at most 8). The
// image bytes are the same for every count.
void cramfs_set_threads(unsigned n);

}  // namespace romsmith::cramfs
