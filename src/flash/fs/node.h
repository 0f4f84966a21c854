// A partition's tree in a form no format owns: the nodes with every attribute a row
// knows, and the content of a regular file read in pieces. What tools over the rows
// (unpack, get, diff, export) read instead of the format trees.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "squashfs/xattr.h"

namespace romsmith::flash {

enum class EntryType { dir, file, symlink, hardlink, chardev, blockdev, fifo, socket, unknown };

// One node of a partition's file system, as listings and the C interface report it.
struct EntryInfo {
  std::string path;               // "/" for the root, else "/a/b"
  EntryType type = EntryType::unknown;
  std::uint32_t mode = 0;         // permission bits with set-id and sticky (07777)
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;         // file: content bytes; symlink: target length; else 0
  std::optional<std::int64_t> mtime;  // seconds since 1970, where the format keeps one
  std::uint32_t major = 0;        // device nodes
  std::uint32_t minor = 0;
  std::string target;             // symlink: its target; hard link: the linked path
  squashfs::XattrSet xattrs;      // extended attributes (SquashFS 4); null: none
};
// Directories deeper than this keep their node but not their children: a damaged image
// may link directories into a loop.
constexpr int kMaxTreeDepth = 256;

struct FsNode {
  std::string name;              // "/" for the root
  EntryInfo entry;               // entry.path is the node's path; a second name of a
                                 // file is a file here, with the link id of the first
  std::uint64_t link_id = 0;     // non-zero and equal for the names of one inode
  // The reader could not give it whole: a directory with entries it could not list (a
  // file's content tells by failing to read).
  bool unreadable = false;
  std::vector<FsNode> children;  // in the tree's order
};

// The content of one regular file, read at any offset and of any size. Borrows the
// partition's loaded file system, which must outlive it and stay unedited meanwhile.
class FileReader {
 public:
  // Copies `n` bytes from `at` (both within the file) to `out`; false when they cannot
  // be read (a damaged block).
  using ReadFn = std::function<bool(std::uint64_t at, std::uint8_t* out, std::size_t n)>;
  FileReader(std::uint64_t size, ReadFn read) : size_(size), read_(std::move(read)) {}
  // A content held whole in memory, which must outlive the reader.
  FileReader(const std::uint8_t* held, std::size_t size)
      : size_(size), held_(held), read_([held](std::uint64_t at, std::uint8_t* out, std::size_t n) {
          std::copy_n(held + at, n, out);
          return true;
        }) {}

  std::uint64_t size() const { return size_; }
  // As ReadFn; false also for a range past the end.
  bool read(std::uint64_t at, std::uint8_t* out, std::size_t n) const {
    if (at > size_ || n > size_ - at) return false;
    return n == 0 || read_(at, out, n);
  }
  // The whole content, a piece of at most `piece` bytes at a time, handed to `take` in
  // order; false when a piece cannot be read or `take` returns false.
  bool read_all(const std::function<bool(const std::uint8_t*, std::size_t)>& take,
                std::size_t piece = 256 * 1024) const {
    if (held_) {  // handed out where it lies
      for (std::uint64_t at = 0; at < size_; at += piece)
        if (!take(held_ + at, static_cast<std::size_t>(std::min<std::uint64_t>(piece, size_ - at))))
          return false;
      return true;
    }
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(size_, piece)));
    for (std::uint64_t at = 0; at < size_;) {
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size_ - at));
      if (!read_(at, buf.data(), k) || !take(buf.data(), k)) return false;
      at += k;
    }
    return true;
  }

 private:
  std::uint64_t size_;
  const std::uint8_t* held_ = nullptr;
  ReadFn read_;
};

}  // namespace romsmith::flash
