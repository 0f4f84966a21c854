// POSIX implementation of the host file system layer.
#include "common/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "common/console.h"
#include "common/pieces.h"
#include "common/paths.h"

namespace romsmith::host_fs {

AtPath::AtPath(const std::string& path) : name_(path) {
  if (path.size() < PATH_MAX) return;
  // The longest leading part, up to a '/', that the system takes in one call.
  std::size_t cut = path.rfind('/', PATH_MAX - 1);
  if (cut == std::string::npos || cut == 0) {
    errno = ENAMETOOLONG;
    dir_ = -2;
    return;
  }
  int fd = ::open(path.substr(0, cut).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t at = cut + 1;
  for (std::size_t end; fd >= 0 && (end = path.find('/', at)) != std::string::npos; at = end + 1) {
    if (end == at) continue;  // "//"
    const int next = ::openat(fd, path.substr(at, end - at).c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    errno = e;
    fd = next;
  }
  if (fd < 0) {
    dir_ = -2;
    return;
  }
  dir_ = fd;
  name_ = path.substr(at);
}

AtPath::~AtPath() {
  if (dir_ >= 0) ::close(dir_);
}

const std::uint8_t* x_fmmap(const char* filename, std::size_t* size) {
  if (!filename) return nullptr;
  // O_NONBLOCK: a fifo named here is refused below instead of waited on.
  const AtPath at(filename);
  int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                   : -1;
  if (fd < 0) {
    console::out("%s: %s\n", std::strerror(errno), filename);
    return nullptr;
  }
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    console::out("%s: %s\n", std::strerror(errno), filename);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    // A fifo, device or directory: nothing to map, and nothing to wait for either.
    console::out("error: %s: %s\n", filename, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    ::close(fd);
    return nullptr;
  }
  if (st.st_size <= 0) {
    // Mapping nothing fails; report it as the platform's mapping failure would.
    console::out("Failed to mmap %s : %s\n", std::strerror(EINVAL), filename);
    ::close(fd);
    return nullptr;
  }
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) {
    console::out("Failed to mmap %s : %s\n", std::strerror(e), filename);
    return nullptr;
  }
  if (size) *size = static_cast<std::size_t>(st.st_size);
  return static_cast<const std::uint8_t*>(p);
}

int x_munmap(const void* addr, std::size_t length) {
  if (!addr) return -1;
  return ::munmap(const_cast<void*>(addr), length) == 0 ? 0 : -1;
}

MappedFile::MappedFile(const char* filename) {
  data_ = x_fmmap(filename, &size_);
  if (data_) guard_ = std::make_unique<MappingGuard>(data_, size_);
}
MappedFile::MappedFile(int fd, std::size_t size) {
  if (size == 0) return;
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<const std::uint8_t*>(p);
  size_ = size;
  guard_ = std::make_unique<MappingGuard>(data_, size_);
}
MappedFile::~MappedFile() {
  guard_.reset();
  if (data_) x_munmap(data_, size_);
}
MappedFile::MappedFile(MappedFile&& o) noexcept
    : data_(o.data_), size_(o.size_), guard_(std::move(o.guard_)) {
  o.data_ = nullptr;
  o.size_ = 0;
}

void populate(std::vector<std::uint8_t>& v) {
#ifdef MADV_POPULATE_WRITE
  // Small pages: a fresh huge page is one fault, but where memory is slow to come by
  // it is the slowest kind to get (measured: 4 to 5 times the small pages' cost).
  constexpr std::size_t kMin = std::size_t{8} << 20;
  if (v.capacity() < kMin) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t b = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t a = (b + page - 1) / page * page;
  const std::uintptr_t z = (b + v.capacity()) / page * page;
  if (z <= a) return;
  const std::size_t pages = (z - a) / page;
  for_pieces(pages, piece_count(pages, (std::size_t{2} << 20) / page),
             [&](std::size_t, std::size_t first, std::size_t count) {
               ::madvise(reinterpret_cast<void*>(a + first * page), count * page,
                         MADV_POPULATE_WRITE);
               return true;
             });
#else
  (void)v;
#endif
}

void MappedFile::release(std::size_t offset, std::size_t n) const {
  if (!data_ || offset >= size_ || n == 0) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  n = std::min(n, size_ - offset);
  const std::size_t from = offset / page * page;
  const std::size_t to = std::min((offset + n + page - 1) / page * page,
                                  (size_ + page - 1) / page * page);
  // Never written (PROT_READ), the private mapping's pages are the file's: dropped, they
  // read back from it unchanged. A failure only leaves them counted.
  ::madvise(const_cast<std::uint8_t*>(data_) + from, to - from, MADV_DONTNEED);
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    guard_.reset();
    if (data_) x_munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    guard_ = std::move(o.guard_);
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

namespace {

// Tries `make` on fresh names from a template ending in six 'X' until it stops failing
// with EEXIST; its result, or -1.
template <class Make>
int with_fresh_name(char* templ, Make make) {
  if (!templ) return -1;
  std::size_t n = std::strlen(templ);
  if (n < 6 || std::strcmp(templ + n - 6, "XXXXXX") != 0) {
    errno = EINVAL;
    return -1;
  }
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 1000; ++attempt) {
    for (std::size_t i = n - 6; i < n; ++i) templ[i] = kChars[rng() % (sizeof kChars - 1)];
    int r = make(templ);
    if (r >= 0) return r;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

std::vector<char> c_buffer(const std::string& s) {
  std::vector<char> buf(s.begin(), s.end());
  buf.push_back('\0');
  return buf;
}

// The name under which an open descriptor's file can be opened or linked again.
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The directory a host path lies in; only "/" separates here, whatever else the name holds.
std::string parent_dir(const std::string& path) {
  std::size_t at = path.find_last_not_of('/');
  if (at == std::string::npos) return path.empty() ? "." : "/";
  at = path.rfind('/', at);
  if (at == std::string::npos) return ".";
  std::size_t end = path.find_last_not_of('/', at);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

bool have_fd_paths() {
  static const bool yes = ::access("/proc/self/fd", X_OK) == 0;
  return yes;
}

// A writer's hidden names carry its process id, so that one left behind by a writer
// killed before its rename can be told from one still in use.
constexpr char kHiddenPrefix[] = ".romsmith_";

std::string hidden_template(const std::string& dir) {
  return catpath(dir, kHiddenPrefix + std::to_string(::getpid()) + "_XXXXXX");
}

// The writer's process id in a hidden name, or 0 when the name is none of ours.
pid_t hidden_owner(const std::string& name) {
  constexpr std::size_t kPrefix = sizeof kHiddenPrefix - 1;
  if (name.compare(0, kPrefix, kHiddenPrefix) != 0) return 0;
  const std::size_t sep = name.find('_', kPrefix);
  if (sep == kPrefix || sep == std::string::npos || sep > kPrefix + 9 || name.size() != sep + 7) return 0;
  pid_t pid = 0;
  for (std::size_t i = kPrefix; i < sep; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
  }
  return pid;
}

// Removes the hidden files in `dir` whose writer is gone; once per directory and process,
// so writing many files into one folder reads it once. Another process's hidden file
// (even another user's: EPERM) stays while that process lives.
void remove_stale_hidden(const std::string& dir) {
  struct ::stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  static std::mutex lock;
  static std::set<std::pair<dev_t, ino_t>> swept;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!swept.emplace(st.st_dev, st.st_ino).second) return;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (struct dirent* de = ::readdir(d)) {
    const pid_t pid = hidden_owner(de->d_name);
    if (pid > 0 && pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH) stale.emplace_back(de->d_name);
  }
  ::closedir(d);
  for (const std::string& name : stale) ::unlink(catpath(dir, name).c_str());
}

}  // namespace

int mkstemp(char* templ) {
  // O_EXCL: an existing name is never reused or truncated.
  return with_fresh_name(templ, [](const char* name) {
    return ::open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
}

int lstat(const char* path, FileStatus* st) {
  if (!path || !st) {
    errno = ENOENT;
    return -1;
  }
  struct ::stat hs {};
  const AtPath at(path);
  if (!at.ok() || ::fstatat(at.dir(), at.name(), &hs, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EACCES && errno != ENOMEM && errno != ENAMETOOLONG) errno = ENOENT;
    return -1;
  }
  *st = FileStatus{};
  st->st_mode = static_cast<std::uint32_t>(hs.st_mode) & (S_IFMT | 07777);
  st->st_size = static_cast<std::uint32_t>(hs.st_size);
  st->st_atime_ = hs.st_atime;
  st->st_mtime_ = hs.st_mtime;
  st->st_ctime_ = hs.st_ctime;
  if (S_ISCHR(hs.st_mode) || S_ISBLK(hs.st_mode)) st->st_rdev = hs.st_rdev;
  return 0;
}

bool name_less(const DirEntry& a, const DirEntry& b) {
  return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
}

int scandir(const char* dirname, std::vector<DirEntry>* ret_namelist, const DirSelect& select,
            const DirCompare& compar) {
  if (!dirname || !ret_namelist) return -1;
  const AtPath at(dirname);
  const int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  std::vector<DirEntry> list;
  while (struct dirent* de = ::readdir(d)) {
    DirEntry e{de->d_name, de->d_type};
    if (select && !select(e)) continue;
    list.push_back(std::move(e));
  }
  ::closedir(d);
  if (compar) std::sort(list.begin(), list.end(), compar);
  *ret_namelist = std::move(list);
  return static_cast<int>(ret_namelist->size());
}

InputFile::InputFile(const std::string& path) : path_(path) {
  const AtPath at(path);
  int fd = at.ok() ? ::openat(at.dir(), at.name(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                   : -1;
  if (fd < 0) {
    fail(std::strerror(errno));
    return;
  }
  struct ::stat st {};
  if (::fstat(fd, &st) != 0) {
    fail(std::strerror(errno));
    ::close(fd);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    fail(S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
    refused_ = true;
    ::close(fd);
    return;
  }
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  mtime_s_ = st.st_mtim.tv_sec;
  mtime_ns_ = st.st_mtim.tv_nsec;
}

void InputFile::fail(const std::string& reason) {
  reason_ = reason;
  error_ = path_ + ": " + reason;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InputFile::read_at(std::uint64_t offset, void* dst, std::size_t n) {
  if (pread_all(fd_, offset, dst, n) == n) return true;
  fail(errno != 0 ? std::strerror(errno) : "shorter than it was when opened");
  return false;
}

bool InputFile::unchanged() {
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail(std::strerror(errno));
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) != size_ || st.st_mtim.tv_sec != mtime_s_ ||
      st.st_mtim.tv_nsec != mtime_ns_) {
    fail("changed while it was read");
    return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  InputFile in(path);
  if (!in.ok()) return std::nullopt;
  std::vector<std::uint8_t> out;
  try {
    out.resize(static_cast<std::size_t>(in.size()));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!in.read_at(0, out.data(), out.size()) || !in.unchanged()) return std::nullopt;
  // A file that grew after the check above is read as it was then.
  return out;
}

std::size_t pread_all(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) {
      errno = 0;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  return done;
}

bool pread_exact(int fd, std::uint64_t offset, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::atomic<int> error{-1};  // the first failing piece's errno
  const bool ok = for_pieces(n, piece_count(n, std::size_t{2} << 20),
                             [&](std::size_t, std::size_t at, std::size_t k) {
                               if (pread_all(fd, offset + at, p + at, k) == k) return true;
                               int none = -1;
                               error.compare_exchange_strong(none, errno);
                               return false;
                             });
  if (!ok) errno = error.load();
  return ok;
}

std::size_t pwrite_all(int fd, std::uint64_t offset, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  std::size_t done = 0;
  while (done < n) {
    ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) break;
    if (w == 0) {
      errno = 0;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

bool write_all(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool write_file(const std::string& path, const void* data, std::size_t n) {
  int err = 0;
  {
    AtomicFile out(path);
    if (out.ok() && (n == 0 || std::fwrite(data, 1, n, out.file()) == n) && out.commit()) return true;
    err = errno;
  }
  errno = err;  // the failure's, not that of the clean-up after it
  return false;
}

bool exists(const std::string& path) {
  struct ::stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return true;
  if (errno != EEXIST) return false;
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return true;
  errno = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
  return false;
}

bool remove_tree_at(int dirfd, const std::string& name) {
  struct ::stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0;
  // Below the directory by its descriptor: no path grows with the depth, and no link
  // swapped in for it is followed.
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const struct dirent* de = ::readdir(d))
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.emplace_back(de->d_name);
  bool ok = true;
  for (const std::string& n : names) ok = remove_tree_at(::dirfd(d), n) && ok;
  ::closedir(d);
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

bool remove_tree(const std::string& path) { return remove_tree_at(AT_FDCWD, path); }

AtomicFile::AtomicFile(const std::string& target, LinkInTheWay links) : target_(target) {
  struct ::stat st {};
  mode_t mode = 0;
  if (::lstat(target_.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe cannot be replaced by renaming: write to it directly, but never
      // wait for a pipe's reader.
      int fd = ::open(target_.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      fp_ = ::fdopen(fd, "wb");
      if (!fp_) ::close(fd);
      direct_ = true;
      return;
    }
    replacing_ = true;
    mode = st.st_mode & 07777;
  } else {
    if (S_ISLNK(st.st_mode) && links == LinkInTheWay::refuse) {
      errno = ELOOP;
      return;
    }
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const std::string dir = parent_dir(target_);
  remove_stale_hidden(dir);
  int fd = have_fd_paths() ? ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) {
    unnamed_ = true;
  } else {
    std::vector<char> buf = c_buffer(hidden_template(dir));
    fd = host_fs::mkstemp(buf.data());
    if (fd < 0) return;
    temp_ = buf.data();
  }
  ::fchmod(fd, mode);
  fp_ = ::fdopen(fd, "wb+");
  if (!fp_) {
    int e = errno;
    ::close(fd);
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    errno = e;
  }
}

AtomicFile::~AtomicFile() {
  if (fp_) std::fclose(fp_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

// Gives the unnamed file `fd` the target's name: linked there directly when the name is
// free, else under a fresh hidden name that is then renamed over the target.
bool AtomicFile::place(int fd) {
  const std::string from = fd_path(fd);
  if (!replacing_ && ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, target_.c_str(),
                              AT_SYMLINK_FOLLOW) == 0)
    return true;
  std::vector<char> buf = c_buffer(hidden_template(parent_dir(target_)));
  int r = with_fresh_name(buf.data(), [&](const char* name) {
    return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW);
  });
  if (r < 0) return false;
  // Renamed at once: a kill between the two calls is the only way the name can stay, and
  // the next writer in this folder removes it then.
  if (std::rename(buf.data(), target_.c_str()) != 0) {
    temp_ = buf.data();
    return false;
  }
  return true;
}

bool AtomicFile::commit() {
  if (!fp_) return false;
  bool good = std::fflush(fp_) == 0;
  if (good && std::ferror(fp_)) {
    errno = EIO;
    good = false;
  }
  if (good && replacing_ && ::fsync(::fileno(fp_)) != 0) good = false;
  if (good && unnamed_ && !place(::fileno(fp_))) good = false;
  int e = errno;
  if (std::fclose(fp_) != 0 && good) {
    good = false;
    e = errno;
  }
  fp_ = nullptr;
  if (good && !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0) {
    good = false;
    e = errno;
  }
  if (good) {
    temp_.clear();
    return true;
  }
  errno = e;
  return false;
}

TempFile::TempFile(const std::string& templ) {
  if (make(templ)) return;
  // Scratch space is no reason to fail a read-only job: a working folder that cannot be
  // written (a read-only checkout, another user's folder, one removed meanwhile) leaves
  // the template's name to the system's temporary folder.
  if (templ.find('/') != std::string::npos) return;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir && *tmpdir && make(catpath(tmpdir, templ))) return;
  make(catpath("/tmp", templ));
}

bool TempFile::make(const std::string& templ) {
  if (have_fd_paths()) {
    fd_ = ::open(parent_dir(templ).c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      path_ = fd_path(fd_);
      return true;
    }
  }
  std::vector<char> buf = c_buffer(templ);
  fd_ = mkstemp(buf.data());
  if (fd_ < 0) return false;
  if (have_fd_paths() && ::unlink(buf.data()) == 0) {
    path_ = fd_path(fd_);
  } else {
    path_ = buf.data();
    named_ = true;
  }
  return true;
}

void TempFile::close() {
  if (!named_) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (named_) ::unlink(path_.c_str());
}

namespace {

// A watcher that is gone must not take this process with it through SIGPIPE.
bool write_to_watcher(int fd, const std::string& line) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const bool ok = write_all(fd, line.data(), line.size());
  if (!ok && errno == EPIPE) {
    const timespec zero{};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

}  // namespace

TempDir::TempDir(const std::string& templ) {
  // The watcher is started first and told each name before the directory is made, so
  // there is no moment at which a kill could leave the directory unknown to it. It
  // reads names until this process's end of the pipe closes (at the destructor, or when
  // the process dies in any way), then removes them.
  start_watcher();
  std::string base;
  if (templ.empty() || templ[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd) base = std::string(cwd) + "/";
    std::free(cwd);
  }
  std::vector<char> buf = c_buffer(templ);
  int r = with_fresh_name(buf.data(), [&](const char* name) {
    if (watch_fd_ >= 0) {
      const std::string line = base + name + "\n";
      if (!write_to_watcher(watch_fd_, line)) stop_watcher(true);
    }
    return ::mkdir(name, 0700);
  });
  if (r == 0) path_ = buf.data();
}

void TempDir::start_watcher() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const char* script =
      "while IFS= read -r p; do set -- \"$@\" \"$p\"; done; [ $# -eq 0 ] || exec rm -rf -- \"$@\"";
  std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                             const_cast<char*>(script), const_cast<char*>("sh"), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return;
  }
  watch_fd_ = fds[1];
  watcher_ = pid;
}

void TempDir::stop_watcher(bool cancel) {
  if (watcher_ < 0) return;
  if (cancel) ::kill(watcher_, SIGKILL);
  ::close(watch_fd_);
  while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
  }
  watch_fd_ = watcher_ = -1;
}

void TempDir::keep() {
  keep_ = true;
  stop_watcher(true);
}

TempDir::~TempDir() {
  if (!keep_ && !path_.empty()) remove_tree(path_);
  stop_watcher(keep_);
}

}  // namespace romsmith::host_fs
