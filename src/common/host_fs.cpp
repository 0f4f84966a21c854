// POSIX implementation of the host file system layer.
#include "common/host_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <random>

#include "common/console.h"
#include "common/paths.h"

namespace romsmith::host_fs {

const std::uint8_t* x_fmmap(const char* filename, std::size_t* size) {
  if (!filename) return nullptr;
  int fd = ::open(filename, O_RDONLY | O_CLOEXEC);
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
  if (st.st_size <= 0 || !S_ISREG(st.st_mode)) {
    // Mapping nothing fails; report it as the platform's mapping failure would.
    console::out("Failed to mmap %s : %s\n", std::strerror(st.st_size == 0 ? EINVAL : ENODEV),
                 filename == nullptr ? "" : filename);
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

MappedFile::MappedFile(const char* filename) { data_ = x_fmmap(filename, &size_); }
MappedFile::~MappedFile() {
  if (data_) x_munmap(data_, size_);
}
MappedFile::MappedFile(MappedFile&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}
MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (data_) x_munmap(data_, size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

int mkstemp(char* templ) {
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
    // O_EXCL: an existing name is never reused or truncated.
    int fd = ::open(templ, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int lstat(const char* path, FileStatus* st) {
  if (!path || !st) {
    errno = ENOENT;
    return -1;
  }
  struct ::stat hs {};
  if (::lstat(path, &hs) != 0) {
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
  DIR* d = ::opendir(dirname);
  if (!d) return -1;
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

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(fd);
  return out;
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, n);
  return ::close(fd) == 0 && ok;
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
  return errno == EEXIST && is_directory(path);
}

bool remove_tree(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0;
  bool ok = true;
  if (DIR* d = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
        names.emplace_back(de->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) ok = remove_tree(path + "/" + n) && ok;
  }
  return ::rmdir(path.c_str()) == 0 && ok;
}

AtomicFile::AtomicFile(const std::string& target) : target_(target) {
  struct ::stat st {};
  if (::lstat(target_.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // Replace what the link points to, not the link.
    if (char* real = ::realpath(target_.c_str(), nullptr)) {
      target_ = real;
      std::free(real);
    }
  }
  mode_t mode = 0;
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or pipe cannot be replaced by renaming: write to it directly.
      fp_ = std::fopen(target_.c_str(), "wb");
      return;
    }
    replacing_ = true;
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  std::string templ = catpath(dirname(target_), ".romsmith_XXXXXX");
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  int fd = host_fs::mkstemp(buf.data());
  if (fd < 0) return;
  temp_ = buf.data();
  ::fchmod(fd, mode);
  fp_ = ::fdopen(fd, "wb+");
  if (!fp_) {
    int e = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    errno = e;
  }
}

AtomicFile::~AtomicFile() {
  if (fp_) std::fclose(fp_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool AtomicFile::commit() {
  if (!fp_) return false;
  bool good = std::fflush(fp_) == 0;
  if (good && std::ferror(fp_)) {
    errno = EIO;
    good = false;
  }
  if (good && replacing_ && ::fsync(::fileno(fp_)) != 0) good = false;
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
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  fd_ = mkstemp(buf.data());
  if (fd_ >= 0) path_ = buf.data();
}

void TempFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TempFile::~TempFile() {
  close();
  if (!keep_ && !path_.empty()) ::unlink(path_.c_str());
}

TempDir::TempDir(const std::string& templ) {
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
  if (!keep_ && !path_.empty()) remove_tree(path_);
}

}  // namespace romsmith::host_fs
