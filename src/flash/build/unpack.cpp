// unpack: the image's trees, read through their rows, written into a fresh directory
// with image.conf and the `.meta` files; and the original dump.
#include "flash/build/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/checksum.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/progress.h"
#include "flash/build/config_text.h"
#include "flash/fs/ops.h"
#include "flash/host/extract.h"
#include "flash/host/fs_from_dir.h"
#include "flash/host/meta.h"
#include "flash/partition.h"

namespace romsmith::flash {
namespace {

// One partition's tree and the options that rebuild it.
struct FsDump {
  const FsOps* ops = nullptr;
  std::optional<FsNode> root;
  std::vector<std::string> options;
};

FsDump dump_of(partition_data& p) {
  FsDump f;
  f.ops = p.fs ? fs_ops_for(p.info->file_system_type) : nullptr;
  if (!f.ops || !f.ops->tree) return f;
  f.root = f.ops->tree(p);
  if (f.root && f.ops->options) f.options = f.ops->options(p);
  return f;
}

std::uint64_t content_bytes(const FsNode& n) {
  std::uint64_t sum = n.entry.type == EntryType::file ? n.entry.size : 0;
  for (const FsNode& c : n.children) sum += content_bytes(c);
  return sum;
}

// The meta, with a line after its options that, uncommented, has the next build copy
// the coded blocks of unchanged files out of the partition's own image beside it.
std::string meta_text(const Meta& meta, const std::string& name, int fs_type) {
  const std::string text = format_meta(meta);
  if (fs_type != kFsSquashfs && fs_type != kFsCramfs) return text;
  Meta head;
  head.options = meta.options;
  const std::size_t at = format_meta(head).size();
  return text.substr(0, at) + "# option base=" + name + ".bin\n" + text.substr(at);
}

// A partition name that can stand as a host file name and as a configuration token.
bool usable_partition_name(const std::string& n) {
  if (!is_plain_name(n) || n == "image.conf") return false;
  for (char c : n)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#') return false;
  return true;
}

bool write_at(int dfd, const std::string& name, const void* data, std::size_t n) {
  const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
  if (fd < 0) return false;
  bool ok = host_fs::write_all(fd, data, n);
  if (::close(fd) != 0) ok = false;
  return ok;
}

Status write_fail(const std::string& what) {
  console::out("error: cannot write %s: %s\n", what.c_str(), std::strerror(errno));
  return Status::failed();
}

// An existing directory that is empty, or a new one.
Status prepare_dir(const char* dir) {
  struct ::stat st {};
  if (::lstat(dir, &st) == 0) {
    std::vector<host_fs::DirEntry> names;
    auto no_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
    if (!S_ISDIR(st.st_mode) || host_fs::scandir(dir, &names, no_dots, nullptr) != 0) {
      console::out("error: %s exists and is not an empty directory, nothing written\n", dir);
      return Status::failed();
    }
    return Status::ok();
  }
  if (::mkdir(dir, 0755) != 0) {
    console::out("error: cannot create %s: %s\n", dir, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

// The used bytes a table entry claims (never more than the partition).
std::uint64_t claimed_bytes(const partition_info& in) {
  return std::min(in.used_size, in.total_size);
}

// Of those, the bytes a file of `file_size` bytes holds.
std::uint64_t present_bytes(const partition_info& in, std::uint64_t file_size) {
  if (in.start_addr >= file_size) return 0;
  return std::min<std::uint64_t>(claimed_bytes(in), file_size - in.start_addr);
}

bool has_tree(int type) { return type == kFsCramfs || type == kFsSquashfs || type == kFsMinifs; }

// Copies `n` bytes of the file from `at` into a new file `name` under `dfd`, in pieces.
bool copy_out(host_fs::InputFile& in, std::uint64_t at, std::uint64_t n, int dfd,
              const std::string& name) {
  const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
  if (fd < 0) return false;
  std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 20)));
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < n;) {
    const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), n - done));
    ok = in.read_at(at + done, piece.data(), k) && host_fs::write_all(fd, piece.data(), k);
    if (!ok && errno == 0) errno = EIO;
    done += k;
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The copy of a partition's used bytes into <NAME>.bin, here or on a thread of its own.
class BinCopy {
 public:
  BinCopy(host_fs::InputFile& in, std::uint64_t at, std::uint64_t n, int dfd, std::string name)
      : in_(in), at_(at), n_(n), dfd_(dfd), name_(std::move(name)) {}
  ~BinCopy() { (void)finish(); }
  BinCopy(const BinCopy&) = delete;
  BinCopy& operator=(const BinCopy&) = delete;

  // Starts the copy on a thread; false when it could not be started (nothing done).
  bool start() {
    if (n_ == 0) return true;
    try {
      thread_ = std::thread([this] { (void)copy(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }
  // Copies here; false (error() set) when it fails.
  bool copy() {
    ok_ = n_ == 0 || copy_out(in_, at_, n_, dfd_, name_);
    errno_ = ok_ ? 0 : errno;
    return ok_;
  }
  // Waits for a started copy; false when it failed.
  bool finish() {
    if (thread_.joinable()) thread_.join();
    return ok_;
  }
  int error() const { return errno_; }

 private:
  host_fs::InputFile& in_;
  std::uint64_t at_, n_;
  int dfd_;
  std::string name_;
  std::thread thread_;
  bool ok_ = true;
  int errno_ = 0;
};

bool exists_at(int dfd, const std::string& name) {
  struct ::stat st {};
  return ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A partition the file ends before: what is missing is not made up. The bytes that are
// there go to <NAME>.cut and the configuration names a <NAME>.bin that is not written,
// so that mkflash stops at its line until the partition's bytes are supplied. *note
// becomes the line's comment.
Status keep_what_is_there(host_fs::InputFile& in, const partition_info& info, const char* image,
                          int root_fd, const char* dir, std::string* note) {
  const std::string name = partition_name(info);
  const auto used = static_cast<unsigned long long>(claimed_bytes(info));
  const auto have = static_cast<unsigned long long>(present_bytes(info, in.size()));
  const std::string kept = name + ".cut";
  if (have > 0 && !copy_out(in, info.start_addr, have, root_fd, kept))
    return write_fail(std::string(dir) + "/" + kept);
  if (have > 0)
    console::err("error: partition %s is cut short: %s holds %llu of its %llu used bytes, "
                 "written to %s; image.conf names %s.bin, which is not written\n",
                 name.c_str(), image, have, used, kept.c_str(), name.c_str());
  else
    console::err("error: partition %s lies past the end of %s: none of its %llu used bytes "
                 "are there; image.conf names %s.bin, which is not written\n",
                 name.c_str(), image, used, name.c_str());
  char text[256];
  std::snprintf(text, sizeof text,
                "%s is cut short in %s (%llu of %llu bytes%s%s): supply %s.bin to build it",
                name.c_str(), basename(image).c_str(), have, used, have > 0 ? ", in " : "",
                have > 0 ? kept.c_str() : "", name.c_str());
  *note = text;
  return Status::ok();
}

// Bytes that fail their checksum are damaged, whatever a tree read from them shows, and
// mkflash would give them a fresh one: said, and the configuration line's comment.
std::string report_bad_crc(partition_data& p, const char* image) {
  const std::string name = partition_name(*p.info);
  console::err("error: partition %s fails its CRC-32 check (0x%08x in the table, 0x%08x "
               "read): its bytes are damaged\n",
               name.c_str(), p.info->crc32, crc32(p.data(), used_bytes(p)));
  return name + " failed its CRC-32 check in " + basename(image) +
         ": it is built from its .bin as read, with a new checksum";
}

}  // namespace

Status unpack_image(const char* image, const char* dir) {
  Result<std::unique_ptr<::flash>> loaded = flash_load_bin(image);
  if (!loaded.ok()) {
    if (loaded.status().is_fatal()) return loaded.status();
    console::out("error: %s is not a flash image that can be loaded, nothing written\n", image);
    return Status::failed();
  }
  std::unique_ptr<::flash> img = loaded.take();
  const partition_table& t = img->flash_table;
  std::set<std::string> names;
  for (int i = 0; i < t.count && i < kMaxPartitions; ++i) {
    const std::string n = partition_name(t.tables[i]);
    if (!usable_partition_name(n) || !names.insert(n).second) {
      console::out("error: partition name <%s> cannot be unpacked, nothing written\n",
                   printable(n).c_str());
      return Status::failed();
    }
  }
  // The .bin files are copied from the file itself: mounting a volume may have marked
  // pages in the loaded bytes, and a file cut short was filled out with erased flash.
  host_fs::InputFile in(image);
  if (!in.ok()) {
    console::out("error: cannot read %s\n", in.error().c_str());
    return Status::failed();
  }
  ROMSMITH_TRY(prepare_dir(dir));
  const int root_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return write_fail(dir);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};

  std::vector<UnpackedPart> parts(static_cast<std::size_t>(t.count));
  std::vector<FsDump> dumps(static_cast<std::size_t>(std::max(img->count, 0)));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    if (!name_equals(partition_name(*p.info).c_str(), "TABLE")) total += claimed_bytes(*p.info);
    if (present_bytes(*p.info, in.size()) < claimed_bytes(*p.info)) continue;  // no tree
    dumps[i] = dump_of(p);
    if (dumps[i].root) total += content_bytes(*dumps[i].root);
  }
  progress::Progress bar;
  bar.start("unpacking", total);
  bool failed = false;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    const std::string name = partition_name(*p.info);
    UnpackedPart& u = parts[static_cast<std::size_t>(p.info - t.tables)];
    if (name_equals(name.c_str(), "TABLE")) continue;
    const std::uint64_t used = claimed_bytes(*p.info);
    const std::uint64_t have = present_bytes(*p.info, in.size());
    if (have < used) {
      failed = true;
      u.cut = true;
      ROMSMITH_TRY(keep_what_is_there(in, *p.info, image, root_fd, dir, &u.note));
      bar.advance(have);
      continue;
    }
    const FsDump& f = dumps[i];
    // A tree's .bin is copied while the tree is written; what that says is held until
    // the copy is done, so that a .bin that cannot be written is said, and left, alone.
    BinCopy bin(in, p.info->start_addr, used, root_fd, name + ".bin");
    console::Held said;
    std::optional<console::HoldOutput> hold;
    if (f.root && bin.start())
      hold.emplace(said);
    else if (!bin.copy())
      return write_fail(std::string(dir) + "/" + name + ".bin");
    const bool bad_crc = crc_failed(p);
    if (bad_crc) {
      failed = true;
      u.note = report_bad_crc(p, image);
    }
    if (!f.root) {
      if (used > 0 && has_tree(p.info->file_system_type)) {
        failed = true;
        console::err("error: partition %s: its %s file system could not be read; only %s.bin "
                     "is written, which image.conf builds it from\n",
                     name.c_str(), get_fstype(p.info->file_system_type), name.c_str());
      }
      bar.advance(used);
      continue;
    }
    Meta meta;
    meta.options = f.options;
    // What the directory builders cannot make again is left out (and said).
    const HostLimits limits = limits_for(p.info->file_system_type);
    const ExtractSettings settings{limits.format, limits.special_nodes, &bar};
    const FileOpener open = [&](const std::string& path) { return f.ops->open(p, path.c_str()); };
    std::size_t unread = 0;
    const bool made_before = exists_at(root_fd, name);
    const Status written = extract_tree(root_fd, *f.root, name, open, settings, &meta, &unread);
    hold.reset();
    if (!bin.finish()) {
      if (!made_before) (void)host_fs::remove_tree_at(root_fd, name);
      errno = bin.error();
      return write_fail(std::string(dir) + "/" + name + ".bin");
    }
    bar.advance(used);
    said.replay();
    ROMSMITH_TRY(written);
    const std::string text = meta_text(meta, name, p.info->file_system_type);
    if (!write_at(root_fd, name + ".meta", text.data(), text.size()))
      return write_fail(std::string(dir) + "/" + name + ".meta");
    if (bad_crc) continue;
    if (unread > 0) {
      // The tree lacks what could not be read: the partition is built from its bytes.
      failed = true;
      u.note = name + "'s tree could not be read whole from the image (entries not read: " +
               std::to_string(unread) + "): it is built from its .bin as read";
      continue;
    }
    u.dir = name;
    u.options = f.options;
  }
  if (!in.unchanged()) {
    console::out("error: %s\n", in.error().c_str());
    return Status::failed();
  }
  const std::string conf = image_conf_text(*img, basename(image).c_str(), parts);
  if (!write_at(root_fd, "image.conf", conf.data(), conf.size()))
    return write_fail(std::string(dir) + "/image.conf");
  return failed ? Status::failed() : Status::ok();
}

int flash_dump(::flash* entry, const char* path) {
  if (!entry || !path) return 0;
  if (!host_fs::is_directory(path)) {
    console::err("error: dump directory %s does not exist\n", path);
    return -1;
  }
  bool failed = false;
  for (int i = 0; i < entry->count && i < kMaxPartitions; ++i) {
    partition_data& p = entry->list[static_cast<std::size_t>(i)];
    if (!p.info) continue;
    const std::string name = partition_name(*p.info);
    // Partition names come from the image: never let one leave the dump directory.
    if (!is_plain_name(name)) {
      console::out("warning: partition name \"%s\" cannot name a file, skipped\n", name.c_str());
      continue;
    }
    // Written whole as a new file: a link planted under the name is replaced, not followed.
    const std::string bin = catpath(path, "BIN." + name);
    std::size_t n = used_bytes(p);
    if (!host_fs::write_file(bin, n ? p.buf->data() : nullptr, n)) {
      console::err("error: cannot write %s: %s\n", bin.c_str(), std::strerror(errno));
      failed = true;
    }
    int type = p.info->file_system_type;
    const FsOps* ops = fs_ops_for(type);
    if (!ops) continue;
    const std::string dir = catpath(path, name);
    if (!host_fs::make_dir(dir)) {
      if (errno == ELOOP)
        console::err("error: %s is a symbolic link, not followed\n", dir.c_str());
      else
        console::err("error: cannot make directory %s: %s\n", dir.c_str(), std::strerror(errno));
      failed = true;
      continue;
    }
    if (!p.fs || !ops->dump) {
      console::out(type == kFsMinifs   ? "minifs_load_memory error.\n"
                   : type == kFsCramfs ? "cramfs_load_memory error.\n"
                                       : "squashfs_load_memory error.\n");
      continue;
    }
    if (ops->dump(p, dir.c_str()) < 0) {
      console::err("error: the files of partition %s were not all written to %s\n", name.c_str(),
                   dir.c_str());
      failed = true;
    }
  }
  if (!flash_save_conf(entry, catpath(path, "flash.conf").c_str())) failed = true;
  return failed ? -1 : 0;
}

}  // namespace romsmith::flash
