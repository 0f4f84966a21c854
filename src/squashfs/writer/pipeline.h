// The data stage of the image builder (a reader, deflators and a writer, threads
// joined by bounded queues, with the tables written beside them), the temporary image
// file, and the entry points that rebuild an image from a loaded tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "squashfs/writer/base.h"
#include "squashfs/writer/deflate.h"
#include "squashfs/writer/scan.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs {

// Rebuilds an image of the tree's own version from the tree below `root` (parameters
// from the superblock and options block it was loaded with). The bytes are padded with
// zeros to a multiple of 4096; nullopt when the image is of neither version. Fatal
// (status 1, message printed) on any failure inside the build; the temporary image
// file is removed on every path.
Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap(const squashfs_entry* root);
Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap_4(const squashfs_entry* root);
Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap_3(const squashfs_entry* root);

}  // namespace romsmith::squashfs

namespace romsmith::squashfs::writer {

// Coded blocks a build may copy instead of coding them again: those of the image a
// loaded tree was read from (or last saved into), found through each file's stored
// blocks. They were decoded and checked when that image was read, and the image is
// the same bytes (its fingerprint says so), so a copy is what coding would give back
// for an image built with the same options, and a sound block for any other.
struct BlockReuse {
  ByteView image;                  // the bytes the stored blocks lie in
  std::uint32_t block_size = 0;    // that image's block size
  const std::vector<StoredFragment>* fragments = nullptr;
  // Filled by a successful build: the blocks of the new image, for each loaded node and
  // for the fragments, to take over once the new image has replaced the old one.
  std::vector<std::pair<const squashfs_entry*, StoredBlocks>> refreshed;
  std::vector<StoredFragment> new_fragments;
  // Earlier images whose blocks of equal content (and coding) are copied too.
  const BaseBlocks* base = nullptr;
  bool base_unusable = false;      // set when no base image was coded as the build codes
  std::uint64_t copied = 0;        // blocks copied, data and fragment
};

struct DataParams {
  std::uint32_t block_size = 131072;
  bool data_uncompressed = false;
  bool fragments_uncompressed = false;
  bool no_fragments = false;
  bool always_fragments = false;
  bool duplicates = true;
  bool error_reason = true;  // version 3 names the reason of a failed write
  BlockReuse* reuse = nullptr;  // null: every block coded
  CodingKey coding;             // how this image codes its blocks
};

struct FragmentEntry {
  std::uint64_t start = 0;
  std::uint32_t size = 0;  // size word
};

// The fragment table's entries as both versions store them (16 bytes each).
std::vector<std::uint8_t> encode_fragment_entries(const std::vector<FragmentEntry>& fragments);

// Queue capacities for a block log n: R = 64 x 2^(20 - n), W = 512 x 2^(20 - n).
std::size_t reader_queue_size(int block_log);
std::size_t writer_queue_size(int block_log);

// Deflator threads of the data stage, for data and fragment blocks alike; 0 (the
// default) means the processors this process may run on. The image is byte-identical
// whatever the number.
void set_deflator_threads(int n);
int deflator_threads();

// The temporary image file: created exclusively in the current directory under
// "<seconds>-squashfs-<suffix>" (a numbered variant when that name exists), removed
// when the object goes.
class ImageFile {
 public:
  ImageFile() = default;
  // Writes into `fd` from its start instead: a new file its caller owns and keeps, where
  // the image goes (create() then makes none).
  explicit ImageFile(int fd) : fd_(fd), owned_(false) {}
  ~ImageFile();
  // Holds the image in memory instead, `room` bytes reserved: for an image that goes
  // into a buffer of its own, which BuiltImage::take() then hands over whole.
  static std::unique_ptr<ImageFile> in_memory(std::size_t room);
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // "Could not create destination file: ..." and fatal on failure.
  Status create(const char* suffix);
  // Writes all bytes at `pos`; fatal after "FATAL ERROR:Write on destination failed..."
  Status write_at(std::uint64_t pos, const void* data, std::size_t n, bool reason);
  // Reads the first `length` bytes of the file into dst, on several threads when they
  // are many; false after "FATAL ERROR:Read on destination failed because ..." when
  // they cannot be read.
  bool read_into(std::uint8_t* dst, std::uint64_t length) const;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The bytes of an image in memory; null for one in a file.
  std::vector<std::uint8_t>* memory() { return memory_ ? &bytes_ : nullptr; }

 private:
  void send_to_disk(std::uint64_t written);
  int fd_ = -1;
  bool owned_ = true;
  std::uint64_t sent_ = 0;  // the caller's file: bytes handed to the disk so far
  std::string path_;
  bool memory_ = false;
  std::vector<std::uint8_t> bytes_;  // in memory: the image so far
};

// Where a build puts its image: a temporary file (the default), the caller's new file,
// or memory.
struct ImageTarget {
  int fd = -1;  // the caller's new file
  bool memory = false;
  std::size_t room = 0;  // in memory: the bytes to reserve (the buffer it will be)
};
std::unique_ptr<ImageFile> make_image_file(const ImageTarget& target);

// A finished image in its temporary file, which goes with it.
class BuiltImage {
 public:
  BuiltImage(std::unique_ptr<ImageFile> file, std::uint64_t length)
      : file_(std::move(file)), length_(length) {}

  std::uint64_t length() const { return length_; }
  // The length in whole 4 KiB: what the image takes in a partition.
  std::uint64_t padded() const { return (length_ + 4095) / 4096 * 4096; }
  // Copies the image into dst, padded() bytes, zeros after its end: straight where it
  // goes, with no copy of its own in between. False (message printed) when it cannot
  // be read.
  bool put(std::uint8_t* dst) const;
  // The image in a buffer of its own, padded() bytes; fatal when it cannot be read or
  // no buffer can be had ("FATAL ERROR:Out of memory in write_inode_table"). An image in
  // memory is handed over, its buffer as it was reserved; once.
  Result<std::vector<std::uint8_t>> take();
  // Writes the image, padded() bytes, at the start of `fd`, file to file with no copy
  // of its own in memory (only the padding when it was built in `fd`). False (errno
  // set) when it cannot be read or written.
  bool write_to(int fd) const;

 private:
  bool copy_to(int fd) const;  // the image's bytes, without the padding
  std::unique_ptr<ImageFile> file_;
  std::uint64_t length_ = 0;
};

// How far the data stage has come, for the tables written beside it.
class Placement {
 public:
  // Blocks until the data stage has filled the data fields of `file` (one of
  // write_data's files; a duplicate's are its original's). False when the stage
  // stopped first.
  virtual bool wait(const BuildInode& file) = 0;

 protected:
  ~Placement() = default;
};

// Writes the tables that hold the files' data fields. write_data runs it on a thread of
// its own beside the data stage, so that only what follows the last file is left to do
// once the data is written. What it prints is said after the stage, and only when the
// stage succeeded; an exception it throws is thrown again on the caller's thread then.
using TableWriter = std::function<Status(Placement&)>;

// Writes the content of `files` (regular-file inodes in order) from `start` on:
// full blocks, short blocks and the tails packed into fragments through the deflators
// in plan order, all placed in order by the calling thread and written by the writer
// thread. With duplicate checking, a file identical to an earlier one takes its blocks
// and fragment. Fills each inode's start, size words and fragment, and `fragments`,
// and runs `tables` (when set) as they are filled. Returns the end of the data; fatal
// (message printed) when a stage fails, else the tables' failure. Every worker is
// joined before it returns.
Result<std::uint64_t> write_data(const DataParams& params, int block_log,
                                 const EncoderFactory& codec, ImageFile& file, std::uint64_t start,
                                 const std::vector<BuildInode*>& files,
                                 std::vector<FragmentEntry>* fragments,
                                 const TableWriter& tables);

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs {

// As squashfs_mmap, the image left in its temporary file for the caller to copy where
// it goes. With `reuse`, unchanged files' blocks are copied from reuse->image rather
// than coded, and reuse->refreshed says where they went.
Result<std::optional<writer::BuiltImage>> squashfs_build(const squashfs_entry* root,
                                                         writer::BlockReuse* reuse = nullptr);

// Sets `r` up to copy blocks out of `image` when it is the very image the tree's stored
// blocks refer to (same size and fingerprint); false, and `r` empty, otherwise.
bool squashfs_reuse_from(const squashfs_data& d, ByteView image, writer::BlockReuse& r);
// After a build with `r` whose image, `image`, has replaced the old one: the tree's
// stored blocks become the new image's.
void squashfs_take_over(squashfs_data& d, const writer::BlockReuse& r, ByteView image);
#define ROMSMITH_HAS_SQUASHFS_BUILD 1  // for tools built against older trees too

}  // namespace romsmith::squashfs
