// The host file system: mapped files, temporary files and directories, file status,
// directory listings and whole-file reads and writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"

namespace romsmith::host_fs {

// Maps the whole existing file read-only. Prints "%s: %s\n" (error text, file name)
// when it cannot be opened or inspected, "Failed to mmap %s : %s\n" (the same order) when it cannot be
// mapped (an empty file cannot). Stores the length in *size when size is given.
const std::uint8_t* x_fmmap(const char* filename, std::size_t* size);
// Releases a mapping made by x_fmmap; 0, or -1 when that fails.
int x_munmap(const void* addr, std::size_t length);

// Owner of one x_fmmap mapping.
class MappedFile {
 public:
  MappedFile() = default;
  // Maps `filename` with x_fmmap (and its messages); check ok().
  explicit MappedFile(const char* filename);
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return data_ != nullptr; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  ByteView view() const { return ByteView(data_, size_); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Replaces the six trailing 'X' of `templ` in place with a name that does not exist
// yet and creates that file exclusively, read-write, owner read/write. Returns the
// descriptor or -1.
int mkstemp(char* templ);

// File status as this platform layer reports it: the host's type and permission bits
// (symbolic links not followed), the size (low 32 bits), the three times in seconds,
// st_nlink 1, owner, group, inode and device 0; st_rdev the device number of device
// nodes.
struct FileStatus {
  std::uint32_t st_mode = 0;
  std::uint32_t st_size = 0;
  std::int64_t st_atime_ = 0;
  std::int64_t st_mtime_ = 0;
  std::int64_t st_ctime_ = 0;
  std::uint32_t st_nlink = 1;
  std::uint32_t st_uid = 0;
  std::uint32_t st_gid = 0;
  std::uint32_t st_ino = 0;
  std::uint32_t st_dev = 0;
  std::uint64_t st_rdev = 0;
};
// 0, or -1 with errno set.
int lstat(const char* path, FileStatus* st);

struct DirEntry {
  std::string name;
  unsigned char d_type = 0;  // the host's DT_* value
};
using DirSelect = std::function<bool(const DirEntry&)>;
using DirCompare = std::function<bool(const DirEntry&, const DirEntry&)>;  // "less than"
// Lists `dirname` ("." and ".." included unless `select` drops them), sorted with
// `compar` when given. Returns the number of entries, or -1.
int scandir(const char* dirname, std::vector<DirEntry>* ret_namelist, const DirSelect& select,
            const DirCompare& compar);
// Orders names by their bytes, as strcmp does.
bool name_less(const DirEntry& a, const DirEntry& b);

// Writes all n bytes to fd, retrying short writes and interruptions; false on error.
bool write_all(int fd, const void* data, std::size_t n);

// Whole-file helpers. read_file: nullopt when the file cannot be read.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path);
// Creates or truncates `path` and writes the bytes; false on any failure.
bool write_file(const std::string& path, const void* data, std::size_t n);
bool exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir with mode 0755; true when made or already a directory.
bool make_dir(const std::string& path);
// Removes `path` and everything below it, never following symbolic links.
bool remove_tree(const std::string& path);

// An output file that appears under its name only when complete: bytes go to a new
// file in the target's directory, which commit() flushes and renames over the target.
// Until then (and when commit fails, or the object dies uncommitted) an existing file
// of that name is untouched and the new file is removed. A target that exists but is
// no regular file (a device, a pipe) is written directly.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // False when the new file could not be made; errno tells why.
  bool ok() const { return fp_ != nullptr; }
  std::FILE* file() { return fp_; }
  // Flushes, syncs when replacing an existing file, closes and renames. False (errno
  // set) on any failure, including an earlier write error on file().
  bool commit();

 private:
  std::string target_;
  std::string temp_;
  std::FILE* fp_ = nullptr;
  bool replacing_ = false;
};

// A temporary file from a template such as "tmp_XXXXXX", removed by the destructor
// unless keep() was called.
class TempFile {
 public:
  explicit TempFile(const std::string& templ = "tmp_XXXXXX");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void close();  // closes the descriptor, keeps the file
  void keep() { keep_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool keep_ = false;
};

// A fresh directory made by mkdtemp from a template; removed with its contents by the
// destructor unless keep() was called.
class TempDir {
 public:
  explicit TempDir(const std::string& templ = "tmp_XXXXXX");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace romsmith::host_fs
