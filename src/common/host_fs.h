// The host file system: mapped files, temporary files and directories, file status,
// directory listings and whole-file reads and writes.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/mapping_guard.h"

namespace romsmith::host_fs {

// Maps the whole existing file read-only. Prints "%s: %s\n" (error text, file name)
// when it cannot be opened or inspected, "error: <name>: not a regular file\n" (or "is a
// directory") for anything but a regular file, which is opened without waiting and never
// read, and "Failed to mmap %s : %s\n" (error text, name) when it cannot be mapped (an
// empty file cannot). Stores the length in *size when size is given.
const std::uint8_t* x_fmmap(const char* filename, std::size_t* size);
// Releases a mapping made by x_fmmap; 0, or -1 when that fails.
int x_munmap(const void* addr, std::size_t length);

// Owner of one x_fmmap mapping.
// Faults in the pages of v's capacity on several threads when it is large (call it
// after reserve, before the bytes are written): the system zeroes every fresh page, and
// where fresh memory is slow to come by (a virtual machine that hands freed memory back
// to its host) tens of MiB would keep one thread waiting tens of milliseconds. Only a
// head start: nothing changes where the system cannot do it.
void populate(std::vector<std::uint8_t>& v);

class MappedFile {
 public:
  MappedFile() = default;
  // Maps `filename` with x_fmmap (and its messages); check ok().
  explicit MappedFile(const char* filename);
  // Maps the first `size` bytes of the open file `fd` read-only, without a message (the
  // descriptor may be closed afterwards); check ok().
  MappedFile(int fd, std::size_t size);
  ~MappedFile();
  MappedFile(MappedFile&& o) noexcept;
  MappedFile& operator=(MappedFile&& o) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  bool ok() const { return data_ != nullptr; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  ByteView view() const { return ByteView(data_, size_); }
  // Lets the system drop the pages of [offset, offset + n) it has read in, widened to
  // whole pages: they stop counting as this process's memory and are read again from
  // the file should they be needed. For a reader that copies the file out in pieces.
  void release(std::size_t offset, std::size_t n) const;
  // True when the file was cut short while mapped and a read past its new end found
  // zeros in place of its bytes (instead of the process dying of SIGBUS).
  bool cut() const { return guard_ && guard_->cut(); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::unique_ptr<MappingGuard> guard_;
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

// A path as a directory descriptor and a name in it, for the *at() calls, so that a
// path longer than the system takes (PATH_MAX) still names its entry: the longest
// leading part the system takes is opened as usual, the directories after it one at a
// time without following a symbolic link. A shorter path is used as it is (AT_FDCWD).
// ok() false (errno set) when a directory on the way cannot be opened.
class AtPath {
 public:
  explicit AtPath(const std::string& path);
  ~AtPath();
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;
  bool ok() const { return dir_ != -2; }
  int dir() const { return dir_; }
  const char* name() const { return name_.c_str(); }

 private:
  int dir_ = AT_FDCWD;
  std::string name_;
};

// Writes all n bytes to fd, retrying short writes and interruptions; false on error.
bool write_all(int fd, const void* data, std::size_t n);

// Reads up to n bytes at `offset`, through short reads and interruptions; the count
// read: short of n at the end of the file (errno then 0) or on an error (errno says
// which).
std::size_t pread_all(int fd, std::uint64_t offset, void* buf, std::size_t n);
// Writes up to n bytes at `offset` likewise; the count written: short of n on an error
// (errno says which, 0 when the system took nothing without naming one).
std::size_t pwrite_all(int fd, std::uint64_t offset, const void* buf, std::size_t n);
// All n bytes at offset, a long range read in pieces on several threads (a copy out of
// the page cache is memory-bound). False with errno set (0 at the file's end) when any
// piece falls short.
bool pread_exact(int fd, std::uint64_t offset, void* buf, std::size_t n);

// An input opened for reading without blocking: a fifo, socket or terminal named as an
// input is refused (as is a directory), never waited on. The size and modification
// time seen at opening are kept, so that a reader can tell whether the file changed
// while it was read.
class InputFile {
 public:
  explicit InputFile(const std::string& path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // What went wrong, naming the file: "<path>: <reason>"; empty while nothing did.
  const std::string& error() const { return error_; }
  // The reason alone, without the file's name.
  const std::string& reason() const { return reason_; }
  // True when the file exists but is no regular file.
  bool refused() const { return refused_; }
  // Reads exactly `n` bytes at `offset`; false (error() set) on a read error or a short file.
  bool read_at(std::uint64_t offset, void* dst, std::size_t n);
  // True when size and modification time are still those seen at opening; sets error().
  bool unchanged();

 private:
  std::string path_;
  void fail(const std::string& reason);
  std::string error_;
  std::string reason_;
  bool refused_ = false;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::int64_t mtime_s_ = 0;
  long mtime_ns_ = 0;
};

// Whole-file helpers. read_file: nullopt when the file is no regular file, cannot be
// read whole, or changed while it was read.
std::optional<std::vector<std::uint8_t>> read_file(const std::string& path);
// Writes the bytes as the whole new content of `path` through an AtomicFile; false on
// any failure (errno set), the old file then untouched.
bool write_file(const std::string& path, const void* data, std::size_t n);
bool exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir with mode 0755; true when made or already a directory. A symbolic link in its
// place is not followed: false with errno ELOOP.
bool make_dir(const std::string& path);
// Removes `path` and everything below it, never following symbolic links. True also
// when there is nothing at `path`.
bool remove_tree(const std::string& path);
// The same for `name` under the directory open as `dirfd` (or AT_FDCWD).
bool remove_tree_at(int dirfd, const std::string& name);

// What AtomicFile does with a symbolic link found under the target's name.
enum class LinkInTheWay { replace, refuse };

// An output file that appears under its name only when complete: bytes go to an unnamed
// file in the target's directory (a hidden named one where the file system cannot make
// unnamed files), which commit() flushes and links or renames over the target. Until
// then (and when commit fails, or the object dies uncommitted) an existing file of that
// name is untouched and the new file is gone. A process killed part way leaves at most a
// hidden name carrying its process id (".romsmith_<pid>_XXXXXX"), which the first
// AtomicFile of a later process in that folder removes once that process is gone.
// A symbolic link under the target's name is never followed: it is replaced by the new
// file, or refused (ELOOP). A target that exists but is no regular file (a device, a
// pipe with a reader) is written directly; a directory is refused (EISDIR).
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& target, LinkInTheWay links = LinkInTheWay::replace);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // False when the new file could not be made; errno tells why.
  bool ok() const { return fp_ != nullptr; }
  std::FILE* file() { return fp_; }
  // A new file of its own (not a device or pipe written directly), which may be written
  // anywhere, in any order.
  bool fresh() const { return fp_ && !direct_; }
  // Flushes, syncs when replacing an existing file, then puts the file in place. False
  // (errno set) on any failure, including an earlier write error on file().
  bool commit();

 private:
  bool place(int fd);
  std::string target_;
  std::string temp_;  // the named new file, when no unnamed one could be made
  std::FILE* fp_ = nullptr;
  bool replacing_ = false;
  bool unnamed_ = false;
  bool direct_ = false;
};

// A scratch file from a template such as "tmp_XXXXXX" that only needs to be written and
// read back. Its name is removed at once, so that nothing is left behind even when the
// process is killed; path() names it through the process's descriptor table while the
// object lives. Where that table cannot be reached the name stays until the destructor.
// A bare template ("tmp_XXXXXX") falls back to $TMPDIR, then /tmp, when the current
// folder cannot hold it.
class TempFile {
 public:
  explicit TempFile(const std::string& templ = "tmp_XXXXXX");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Ends writing. The descriptor of an unnamed file stays open: it is the file.
  void close();

 private:
  bool make(const std::string& templ);
  int fd_ = -1;
  std::string path_;
  bool named_ = false;
};

// A fresh directory made by mkdtemp from a template; removed with its contents by the
// destructor unless keep() was called. A directory cannot be unnamed as a file can, so a
// small watcher process removes it should this process die (even by SIGKILL) first.
class TempDir {
 public:
  explicit TempDir(const std::string& templ = "tmp_XXXXXX");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void keep();

 private:
  void start_watcher();
  void stop_watcher(bool cancel);
  std::string path_;
  bool keep_ = false;
  int watch_fd_ = -1;  // write end of the pipe the watcher waits on
  int watcher_ = -1;   // its process id
};

}  // namespace romsmith::host_fs
