// Host xattrs through the l*xattr and f*xattr calls; an entry reached by name is named
// through its directory's descriptor (/proc/self/fd/N/name), so no link on the way is
// followed.
#include "flash/host/xattrs.h"

#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/console.h"

namespace romsmith::flash {

namespace {

// The buffer a list or value needs, read again when it grew in between.
template <typename Call>
bool read_sized(Call call, std::vector<char>* out) {
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t need = call(nullptr, 0);
    if (need < 0) return false;
    out->resize(static_cast<std::size_t>(need));
    const ssize_t got = call(out->data(), out->size());
    if (got >= 0) {
      out->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

bool unsupported(int err) { return err == ENOTSUP || err == ENOSYS; }

}  // namespace

std::optional<squashfs::XattrList> read_host_xattrs(const std::string& path, bool follow) {
  const char* p = path.c_str();
  auto list = follow ? ::listxattr : ::llistxattr;
  auto get = follow ? ::getxattr : ::lgetxattr;
  std::vector<char> names;
  squashfs::XattrList out;
  if (!read_sized([p, list](char* b, std::size_t n) { return list(p, b, n); }, &names)) {
    if (unsupported(errno)) return out;
    return std::nullopt;
  }
  for (std::size_t at = 0; at < names.size();) {
    const std::string name(names.data() + at);
    at += name.size() + 1;
    std::vector<char> value;
    if (!read_sized([p, get, &name](char* b, std::size_t n) { return get(p, name.c_str(), b, n); }, &value)) {
      if (errno == ENODATA) continue;  // removed while listed
      return std::nullopt;
    }
    out.push_back({name, std::vector<std::uint8_t>(value.begin(), value.end())});
  }
  std::sort(out.begin(), out.end(),
            [](const squashfs::Xattr& a, const squashfs::Xattr& b) { return a.name < b.name; });
  return out;
}

void HostXattrs::warn(const squashfs::Xattr& x, int err, const std::string& shown) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!warned_.insert(x.name).second) return;
  console::err("warning: xattr %s not set on the host (first on %s: %s); the meta keeps it\n", x.name.c_str(),
               shown.c_str(), std::strerror(err));
}

void HostXattrs::set_fd(int fd, const squashfs::XattrList& set, const std::string& shown) {
  for (const squashfs::Xattr& x : set)
    if (::fsetxattr(fd, x.name.c_str(), x.value.data(), x.value.size(), 0) != 0) warn(x, errno, shown);
}

void HostXattrs::set_at(int dirfd, const std::string& name, const squashfs::XattrList& set,
                        const std::string& shown) {
  if (set.empty()) return;
  const std::string path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + name;
  for (const squashfs::Xattr& x : set)
    if (::lsetxattr(path.c_str(), x.name.c_str(), x.value.data(), x.value.size(), 0) != 0) warn(x, errno, shown);
}

}  // namespace romsmith::flash
