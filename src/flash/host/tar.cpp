// export: FsNode -> pax stream, written with libarchive over the row's tree and open.
#include "flash/host/tar.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/clock.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "flash/fs/ops.h"
#include "flash/partition.h"

namespace romsmith::flash {
namespace {

struct TarOptions {
  std::string prefix = ".";
  std::int64_t untimed = 0;  // the time of nodes the format keeps none for
};

// A decimal count of seconds, all of `text`.
bool parse_seconds(const std::string& text, std::int64_t* out) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

Result<TarOptions> parse_options(const std::vector<std::string>& args) {
  TarOptions o;
  o.untimed = clock::source_date_epoch().value_or(0);
  for (const std::string& a : args) {
    const std::size_t eq = a.find('=');
    const std::string key = a.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
    if (key == "prefix" && eq != std::string::npos && is_plain_name(value)) {
      o.prefix = value;
    } else if (key == "mtime" && parse_seconds(value, &o.untimed)) {
    } else {
      console::out("error: export: %s is not prefix=<name> or mtime=<seconds>\n", a.c_str());
      return Status::failed();
    }
  }
  return o;
}

std::uint32_t type_bits(EntryType t) {
  switch (t) {
    case EntryType::dir: return AE_IFDIR;
    case EntryType::file: return AE_IFREG;
    case EntryType::symlink: return AE_IFLNK;
    case EntryType::chardev: return AE_IFCHR;
    case EntryType::blockdev: return AE_IFBLK;
    case EntryType::fifo: return AE_IFIFO;
    default: return 0;  // sockets and kinds tar has no header for
  }
}

using Archive = std::unique_ptr<archive, decltype(&archive_write_free)>;
using Entry = std::unique_ptr<archive_entry, decltype(&archive_entry_free)>;

// Writes the nodes in tree order; the first failure stops the walk with its message.
class TarWriter {
 public:
  TarWriter(archive* a, const FsOps& ops, partition_data& p, const TarOptions& o, std::string part)
      : a_(a), ops_(ops), p_(p), o_(o), part_(std::move(part)) {}

  Status write(const FsNode& n) {
    ROMSMITH_TRY(write_node(n));
    for (const FsNode& c : n.children) ROMSMITH_TRY(write(c));
    return Status::ok();
  }

 private:
  std::string name_of(const FsNode& n) const {
    return n.entry.path == "/" ? o_.prefix + "/" : o_.prefix + n.entry.path;
  }

  Status write_node(const FsNode& n) {
    const std::uint32_t type = type_bits(n.entry.type);
    if (type == 0) {
      const char* kind = n.entry.type == EntryType::socket     ? "socket"
                         : n.entry.type == EntryType::hardlink ? "hard link to no file"
                                                               : "node of unknown kind";
      console::err("warning: export: %s:%s is a %s, which a tar archive cannot hold; left out\n",
                   part_.c_str(), printable(n.entry.path).c_str(), kind);
      return Status::ok();
    }
    Entry e(archive_entry_new(), archive_entry_free);
    if (!e) return fail("out of memory");
    archive_entry_set_pathname(e.get(), name_of(n).c_str());
    archive_entry_set_filetype(e.get(), type);
    archive_entry_set_perm(e.get(), n.entry.mode & 07777);
    archive_entry_set_uid(e.get(), n.entry.uid);
    archive_entry_set_gid(e.get(), n.entry.gid);
    archive_entry_set_mtime(e.get(), n.entry.mtime.value_or(o_.untimed), 0);
    if (n.entry.xattrs)
      for (const squashfs::Xattr& x : *n.entry.xattrs)
        archive_entry_xattr_add_entry(e.get(), x.name.c_str(), x.value.data(), x.value.size());
    std::optional<FileReader> content;
    if (n.entry.type == EntryType::file) {
      auto [first, fresh] = n.link_id ? first_name_.emplace(n.link_id, name_of(n))
                                      : std::pair{first_name_.end(), true};
      if (!fresh) {
        archive_entry_set_hardlink(e.get(), first->second.c_str());
        archive_entry_set_size(e.get(), 0);
        return header(e.get());
      }
      content = ops_.open(p_, n.entry.path.c_str());
      if (!content) return unreadable(n);
      archive_entry_set_size(e.get(), static_cast<la_int64_t>(content->size()));
    } else if (n.entry.type == EntryType::symlink) {
      archive_entry_set_symlink(e.get(), n.entry.target.c_str());
    } else if (n.entry.type == EntryType::chardev || n.entry.type == EntryType::blockdev) {
      archive_entry_set_rdevmajor(e.get(), n.entry.major);
      archive_entry_set_rdevminor(e.get(), n.entry.minor);
    }
    ROMSMITH_TRY(header(e.get()));
    if (!content) return Status::ok();
    bool wrote = true;
    const bool read = content->read_all([&](const std::uint8_t* data, std::size_t k) {
      wrote = archive_write_data(a_, data, k) == static_cast<la_ssize_t>(k);
      return wrote;
    });
    if (!wrote) return fail(archive_error_string(a_));
    return read ? Status::ok() : unreadable(n);
  }

  Status header(archive_entry* e) {
    if (archive_write_header(a_, e) != ARCHIVE_OK) return fail(archive_error_string(a_));
    return Status::ok();
  }

  Status unreadable(const FsNode& n) const {
    console::out("error: export: %s:%s cannot be read\n", part_.c_str(),
                 printable(n.entry.path).c_str());
    return Status::failed();
  }

  static Status fail(const char* why) {
    console::out("error: export: %s\n", why ? why : "cannot write the archive");
    return Status::failed();
  }

  archive* a_;
  const FsOps& ops_;
  partition_data& p_;
  const TarOptions& o_;
  std::string part_;
  std::map<std::uint64_t, std::string> first_name_;  // link id -> archive name written
};

// Where the archive's blocks go. Once a write failed nothing more is written, so the
// stream never gets the trailer that would make a cut archive look whole.
struct Sink {
  std::FILE* out;
  bool dropping = false;
};

la_ssize_t write_block(archive* a, void* client, const void* data, std::size_t n) {
  auto* sink = static_cast<Sink*>(client);
  if (sink->dropping) return static_cast<la_ssize_t>(n);
  if (std::fwrite(data, 1, n, sink->out) != n) {
    archive_set_error(a, errno, "cannot write the archive: %s", std::strerror(errno));
    return -1;
  }
  return static_cast<la_ssize_t>(n);
}

// The archive of `root` to `out`, closed; failed with its message.
Status write_archive(std::FILE* out, const FsNode& root, const FsOps& ops, partition_data& p,
                     const TarOptions& o, const std::string& part) {
  Sink sink{out};
  Archive a(archive_write_new(), archive_write_free);
  if (!a || archive_write_set_format_pax(a.get()) != ARCHIVE_OK ||
      archive_write_open2(a.get(), &sink, nullptr, write_block, nullptr, nullptr) != ARCHIVE_OK) {
    console::out("error: export: %s\n", a ? archive_error_string(a.get()) : "out of memory");
    return Status::failed();
  }
  TarWriter w(a.get(), ops, p, o, part);
  Status st = w.write(root);
  if (!st.is_ok()) {
    sink.dropping = true;
    return st;
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    console::out("error: export: %s\n", archive_error_string(a.get()));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace

Status export_partition(::flash* entry, const char* partition, const char* target,
                        const std::vector<std::string>& options) {
  Result<TarOptions> o = parse_options(options);
  if (!o.ok()) return o.status();
  partition_data* p = entry && partition ? flash_get_partition(entry, partition) : nullptr;
  const FsOps* ops = p && p->info && p->fs ? fs_ops_for(p->info->file_system_type) : nullptr;
  std::optional<FsNode> root = ops && ops->tree && ops->open ? ops->tree(*p) : std::nullopt;
  if (!root) {
    console::out("error: %s has no file system that could be read\n", partition ? partition : "");
    return Status::failed();
  }
  const std::string part = partition_name(*p->info);
  if (std::strcmp(target, "-") == 0) {
    std::FILE* out = console::out_stream();
    std::fflush(out);
    Status st = write_archive(out, *root, *ops, *p, *o, part);
    std::fflush(out);
    return st;
  }
  host_fs::AtomicFile file(target);
  if (!file.ok()) {
    console::out("error: cannot write %s: %s\n", target, std::strerror(errno));
    return Status::failed();
  }
  ROMSMITH_TRY(write_archive(file.file(), *root, *ops, *p, *o, part));
  if (!file.commit()) {
    console::out("error: cannot write %s: %s\n", target, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace romsmith::flash
