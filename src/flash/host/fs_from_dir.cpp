// The three directory builders: a host tree checked and read once, then handed to the
// cramfs writer, the SquashFS builder or a fresh minifs volume.
#include "flash/host/fs_from_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/pieces.h"
#include "cramfs/base.h"
#include "cramfs/layout.h"
#include "cramfs/writer.h"
#include "flash/host/host_tree.h"
#include "flash/host/meta.h"
#include "flash/host/xattrs.h"
#include "flash/image.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "minifs/layout.h"
#include "squashfs/v3/layout.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/layout.h"
#include "squashfs/v4/writer.h"
#include "squashfs/writer/base.h"

namespace romsmith::flash {
namespace {

namespace sqb = squashfs::writer;
namespace mfs = minifs;

constexpr std::uint32_t kMinifsFileMode = 0664;  // what mkminifs gives files
constexpr std::uint32_t kMinifsDirMode = 0775;   // and directories
constexpr std::uint16_t kV4Options = 0x0400;
constexpr std::uint16_t kV4DefaultFlags = 0x00c0;
constexpr std::uint64_t kMapFrom = 256u << 10;  // files this large are mapped, not read

}  // namespace

HostLimits limits_for(int fs_type, int squashfs_version) {
  if (fs_type == kFsCramfs) return cramfs::kLimits;
  if (fs_type == kFsSquashfs)
    return squashfs_version == 3 ? squashfs::v3::kLimits : squashfs::v4::kLimits;
  return mfs::kLimits;
}

namespace {

void index_tree(const HostNode& n, std::map<std::string, const HostNode*>* out) {
  (*out)[n.path] = &n;
  for (const HostNode& c : n.children) index_tree(c, out);
}

// ---- base images ----

const char* fs_label(int fs_type) { return fs_type == kFsCramfs ? "cramfs" : "SquashFS"; }

bool has_magic(const std::vector<std::uint8_t>& b, std::uint32_t magic) {
  return b.size() >= 4 && load_le32(b.data()) == magic;
}

bool is_fs_image(const std::vector<std::uint8_t>& b, int fs_type) {
  if (fs_type == kFsCramfs) return has_magic(b, cramfs::kMagic);
  return has_magic(b, squashfs::v4::kMagic) || has_magic(b, squashfs::v3::kMagicLzma);
}

// A base file's bytes when it is itself a `fs_type` image, else none (it is read as a flash
// image, once); nullopt (errno set, or 0) when it cannot be read.
std::optional<std::vector<std::uint8_t>> read_if_fs_image(const std::string& path, int fs_type) {
  host_fs::InputFile in(path);
  if (!in.ok()) return std::nullopt;
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), 4)));
  if (!in.read_at(0, head.data(), head.size())) return std::nullopt;
  if (!is_fs_image(head, fs_type)) return std::vector<std::uint8_t>();
  return host_fs::read_file(path);
}

// The `fs_type` images a base file holds: the file itself when it is one, else every
// such partition of the flash image in it. Failed, said, when it is neither.
Result<std::vector<std::vector<std::uint8_t>>> base_images(const std::string& path, int fs_type,
                                                           const char* where) {
  struct ::stat st {};
  const bool found = ::stat(path.c_str(), &st) == 0;
  int why = errno;
  std::optional<std::vector<std::uint8_t>> bytes;
  if (found && S_ISREG(st.st_mode)) {
    errno = 0;
    bytes = read_if_fs_image(path, fs_type);
    why = errno;
  }
  if (!bytes) {
    console::err("error: %s: base %s: %s\n", where, path.c_str(),
                 !found || (S_ISREG(st.st_mode) && why != 0) ? std::strerror(why)
                 : S_ISREG(st.st_mode)                       ? "cannot be read"
                                                             : "is not a regular file");
    return Status::failed();
  }
  std::vector<std::vector<std::uint8_t>> out;
  if (is_fs_image(*bytes, fs_type)) {
    out.push_back(std::move(*bytes));
    return out;
  }
  Result<std::unique_ptr<::flash>> image = Status::failed();
  {
    console::Held said;
    console::HoldOutput hold(said);
    image = flash_simple_load_bin(path.c_str());
  }
  if (!image.ok()) {
    console::err("error: %s: base %s is neither a flash image nor a %s image\n", where,
                 path.c_str(), fs_label(fs_type));
    return Status::failed();
  }
  ::flash& f = **image;
  for (int i = 0; i < f.count && i < kMaxPartitions; ++i) {
    partition_data& p = f.list[static_cast<std::size_t>(i)];
    if (!p.info || p.info->file_system_type != fs_type || !p.buf) continue;
    const std::size_t used = used_bytes(p);
    std::vector<std::uint8_t> part = std::move(*p.buf);  // the image is read for these alone
    p.buf.reset();
    part.resize(used);
    if (is_fs_image(part, fs_type)) out.push_back(std::move(part));
  }
  if (out.empty())
    console::err("warning: %s: base %s holds no %s partition; every block is coded\n", where,
                 path.c_str(), fs_label(fs_type));
  return out;
}

// The index of the base images' coded blocks (`Index`: the format's), empty without a
// base; failed, said, when an image in it cannot be read.
template <typename Index>
Result<std::unique_ptr<Index>> load_base(const BuildOptions& o, int fs_type, const char* where) {
  auto index = std::make_unique<Index>();
  if (o.base.empty()) return index;
  Result<std::vector<std::vector<std::uint8_t>>> images = base_images(o.base, fs_type, where);
  if (!images.ok()) return images.status();
  for (std::vector<std::uint8_t>& im : *images) {
    if (!index->add(std::move(im)).is_ok()) {
      console::err("error: %s: base %s: a %s image in it cannot be read\n", where, o.base.c_str(),
                   fs_label(fs_type));
      return Status::failed();
    }
  }
  return index;
}

// ---- cramfs ----

std::uint32_t cramfs_size_of(const HostNode& n) {
  return (n.type == 'c' || n.type == 'b') ? encode_dev(n.major, n.minor) & 0xFFFFFFu : 0;
}

// Links `nodes` among dir's children in name order, in one pass however many there are.
void merge_sorted(cramfs::entry* dir, std::vector<cramfs::entry*>& nodes) {
  for (cramfs::entry* c = dir->child; c; c = c->next) nodes.push_back(c);
  std::stable_sort(nodes.begin(), nodes.end(), [](const cramfs::entry* a, const cramfs::entry* b) {
    return std::strcmp(a->name.c_str(), b->name.c_str()) < 0;
  });
  cramfs::entry* prev = nullptr;
  for (cramfs::entry* n : nodes) {
    n->parent = dir;
    n->prev = prev;
    n->next = nullptr;
    if (prev)
      prev->next = n;
    else
      dir->child = n;
    prev = n;
  }
  dir->last_child = prev;
}

// Lays the merged attributes over the writer's tree, drops what the host tree left out
// (excluded) and adds the nodes only the meta has.
void overlay_cramfs(cramfs::entry* root, const HostNode& host) {
  std::map<std::string, const HostNode*> by_path;
  index_tree(host, &by_path);
  std::vector<cramfs::entry*> dropped;
  std::map<std::string, cramfs::entry*> dirs;
  std::vector<std::pair<cramfs::entry*, std::string>> stack{{root, "/"}};
  while (!stack.empty()) {
    auto [e, p] = stack.back();
    stack.pop_back();
    auto it = by_path.find(p);
    if (it == by_path.end()) {
      dropped.push_back(e);
      continue;
    }
    if (meta_type_of_mode(e->mode) == it->second->type) {
      const HostNode& h = *it->second;
      e->mode = meta_mode_of_type(h.type) | h.mode;
      e->uid = h.uid;
      e->gid = h.gid;
      if (h.type == 'c' || h.type == 'b') e->size = cramfs_size_of(h);
    }
    if ((e->mode & 0170000) == 0040000) dirs[p] = e;
    for (cramfs::entry* c = e->child; c; c = c->next) stack.emplace_back(c, tree_child(p, c->name));
  }
  for (cramfs::entry* e : dropped) cramfs::cramfs_remove(root, e);
  std::map<cramfs::entry*, std::vector<cramfs::entry*>> added;
  for (const auto& [p, h] : by_path) {
    if (!h->host.empty()) continue;
    const std::size_t cut = p.rfind('/');
    auto d = dirs.find(cut == 0 ? std::string("/") : p.substr(0, cut));
    if (d == dirs.end()) continue;
    cramfs::entry* n = cramfs::cramfs_node_new(root->image, h->name.c_str(), nullptr);
    n->mode = meta_mode_of_type(h->type) | h->mode;
    n->uid = h->uid;
    n->gid = h->gid;
    n->size = cramfs_size_of(*h);
    added[d->second].push_back(n);
  }
  for (auto& [dir, nodes] : added) merge_sorted(dir, nodes);
  root->size = cramfs::cramfs_resize(root);
}

}  // namespace

Result<std::unique_ptr<cramfs::PageBase>> load_cramfs_base(const BuildOptions& o,
                                                           const char* where) {
  return load_base<cramfs::PageBase>(o, kFsCramfs, where);
}

namespace {

// A device number is stored as the host's, in 24 bits, but the kernel reads 16 of them:
// 8 of major, 8 of minor. Said for each device it reads as another.
void warn_wide_devices(const HostNode& n) {
  if ((n.type == 'c' || n.type == 'b') && (n.major > 0xFF || n.minor > 0xFF)) {
    const std::uint32_t read = encode_dev(n.major, n.minor) & 0xFFFF;
    console::err("warning: cramfs device %s is %u, %u; the kernel reads it as %u, %u\n",
                 printable(n.path).c_str(), n.major, n.minor, read >> 8, read & 0xFF);
  }
  for (const HostNode& c : n.children) warn_wide_devices(c);
}

Result<std::vector<std::uint8_t>> build_cramfs(const std::string& dir, const HostNode& host,
                                               const BuildOptions& o, const char* where) {
  warn_wide_devices(host);
  Result<std::unique_ptr<cramfs::PageBase>> base = load_cramfs_base(o, where);
  if (!base.ok()) return base.status();
  Result<cramfs::Tree> tree = cramfs::cramfs_parse_directory(dir.c_str(), nullptr);
  if (!tree.ok()) return tree.status();
  overlay_cramfs(tree->get(), host);
  if ((*base)->images() > 0) (*tree)->image->base = base->get();
  return cramfs::cramfs_mmap(tree->get());
}

// ---- SquashFS ----

// The holes of a host file that has fewer blocks than its size needs, found without
// reading it: stored as sparse blocks, a file of a terabyte of holes is not read through.
sqb::Holes holes_of(int fd, std::uint64_t size) {
  sqb::Holes holes;
  struct ::stat st {};
  if (::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 < size) {
    off_t at = 0;
    const auto end = static_cast<off_t>(size);
    while (at < end) {
      const off_t data = ::lseek(fd, at, SEEK_DATA);
      if (data < 0 && errno != ENXIO) {  // no hole map: every block is read
        holes.clear();
        break;
      }
      const off_t stop = data < 0 ? end : std::min(data, end);
      if (stop > at) holes.emplace_back(at, stop);
      if (data < 0 || data >= end) break;
      const off_t hole = ::lseek(fd, data, SEEK_HOLE);
      if (hole < 0) break;
      at = hole;
    }
  }
  return holes;
}

class SquashSource {
 public:
  Result<sqb::SourceNode> convert(const HostNode& h) {
    sqb::SourceNode n;
    n.name = h.name.empty() ? "/" : h.name;
    n.path = h.path;
    n.st.mode = meta_mode_of_type(h.type) | h.mode;
    n.st.uid = h.uid;
    n.st.gid = h.gid;
    n.st.mtime = h.mtime;
    if (!h.xattrs.empty()) n.xattrs = &h.xattrs;
    // Nodes group into one inode only when their records are equal: host hard links
    // share a key, every other node gets one of its own.
    n.st.ino = h.link_key ? h.link_key : (std::uint64_t{1} << 40) + ++unique_;
    if (h.type == 'c' || h.type == 'b') n.st.rdev = encode_dev(h.major, h.minor);
    if (h.type == 'f' && h.size > 0 && h.size < kMapFrom) {
      // Read whole by read_small once the tree stands.
    } else if (h.type == 'f' && h.size > 0) {
      // Larger files are read a block at a time while they are built: never mapped, so
      // one cut short is a read that fails, and one of holes is not read through.
      host_fs::InputFile f(h.host);
      struct ::stat st {};
      if (!f.ok() || ::fstat(f.fd(), &st) != 0) {
        console::out("error: %s: cannot be read\n", h.host.c_str());
        return Status::failed();
      }
      n.content = ByteView(nullptr, static_cast<std::size_t>(f.size()));
      n.st.size = f.size();
      n.holes = holes_of(f.fd(), f.size());
      hosts_.push_back({sqb::HostContent{h.host}, st});
      n.host = &hosts_.back().content;
    } else if (h.type == 'l') {
      n.content = ByteView(reinterpret_cast<const std::uint8_t*>(h.target.data()), h.target.size());
      n.st.size = h.target.size();
    }
    for (const HostNode& c : h.children) {
      Result<sqb::SourceNode> sub = convert(c);
      if (!sub.ok()) return sub.status();
      n.children.push_back(sub.take());
    }
    return n;
  }

  // Reads the small files of the converted tree `n` (from `h`) whole, on several
  // threads: a tree of many thousands would exhaust the mappings a process may hold,
  // and read one at a time they are the slowest part of a build whose coding is fast.
  // The first that cannot be read in tree order is named.
  Status read_small(const HostNode& h, sqb::SourceNode& n) {
    std::vector<std::pair<const HostNode*, sqb::SourceNode*>> files;
    collect_small(h, n, files);
    std::vector<std::optional<std::vector<std::uint8_t>>> got(files.size());
    parallel_for(files.size(), [&](std::size_t i) {
      try {
        got[i] = host_fs::read_file(files[i].first->host);
      } catch (const std::bad_alloc&) {
        got[i].reset();
      }
    });
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!got[i]) {
        console::out("error: %s: cannot be read\n", files[i].first->host.c_str());
        return Status::failed();
      }
      small_.push_back(std::move(*got[i]));
      files[i].second->content = ByteView(small_.back());
      files[i].second->st.size = small_.back().size();
    }
    return Status::ok();
  }

  // After the build: every file read in pieces is as it was when opened, or the image
  // may hold pieces of two versions of it; named then.
  Status check_whole() const {
    for (const Host& h : hosts_) {
      struct ::stat now {};
      if (::stat(h.content.path.c_str(), &now) != 0 || now.st_size != h.seen.st_size ||
          now.st_mtim.tv_sec != h.seen.st_mtim.tv_sec ||
          now.st_mtim.tv_nsec != h.seen.st_mtim.tv_nsec) {
        console::out("error: %s: changed while it was read, nothing built\n",
                     h.content.path.c_str());
        return Status::failed();
      }
    }
    return Status::ok();
  }

 private:
  struct Host {
    sqb::HostContent content;
    struct ::stat seen;  // when the tree was read
  };
  // convert gives the children in the host tree's order: the two trees walk together.
  static void collect_small(const HostNode& h, sqb::SourceNode& n,
                            std::vector<std::pair<const HostNode*, sqb::SourceNode*>>& out) {
    if (h.type == 'f' && h.size > 0 && h.size < kMapFrom) out.emplace_back(&h, &n);
    for (std::size_t i = 0; i < h.children.size() && i < n.children.size(); ++i)
      collect_small(h.children[i], n.children[i], out);
  }

  std::deque<Host> hosts_;  // a deque: the nodes point into it
  std::deque<std::vector<std::uint8_t>> small_;  // a deque: views into it stay valid
  std::uint64_t unique_ = 0;
};


// A SquashFS build's base, read and indexed on a thread of its own while the tree is
// scanned and read (decoding it takes longer than either). What that says is held, and
// said where the build takes the base, as if it were read there.
class EarlyBase {
 public:
  EarlyBase(const BuildOptions& o, const char* where) : opts_(o), where_(where) {
    try {
      thread_ = std::thread([this] {
        console::HoldOutput hold(said_);
        run();
      });
    } catch (const std::system_error&) {  // no thread: read when taken
    }
  }
  ~EarlyBase() {
    if (thread_.joinable()) thread_.join();
  }
  EarlyBase(const EarlyBase&) = delete;
  EarlyBase& operator=(const EarlyBase&) = delete;

  Result<std::unique_ptr<sqb::BaseBlocks>> take() {
    if (thread_.joinable())
      thread_.join();
    else
      run();
    said_.replay();
    if (error_) std::rethrow_exception(error_);
    return std::move(result_);
  }

 private:
  void run() {
    try {
      result_ = load_base<sqb::BaseBlocks>(opts_, kFsSquashfs, where_);
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  const BuildOptions opts_;
  const char* const where_;
  console::Held said_;
  Result<std::unique_ptr<sqb::BaseBlocks>> result_ = Status::failed();
  std::exception_ptr error_;
  std::thread thread_;
};

// The source tree of a build, its small files read; with an early base, what that says
// is held for the caller to say after the base's messages.
Result<sqb::SourceNode> read_squash_source(SquashSource& source, const HostNode& host,
                                           console::Held* held) {
  std::optional<console::HoldOutput> hold;
  if (held) hold.emplace(*held);
  Result<sqb::SourceNode> root = source.convert(host);
  if (!root.ok()) return root.status();
  ROMSMITH_TRY(source.read_small(host, *root));
  return root;
}

Result<sqb::BuiltImage> build_squashfs(const std::string& dir, const HostNode& host,
                                      const BuildOptions& o, const char* where, EarlyBase* early,
                                      const sqb::ImageTarget& target) {
  SquashSource source;
  console::Held read_said;
  Result<sqb::SourceNode> root = early ? read_squash_source(source, host, &read_said) : Status::failed();
  Result<std::unique_ptr<sqb::BaseBlocks>> base =
      early ? early->take() : load_base<sqb::BaseBlocks>(o, kFsSquashfs, where);
  if (!base.ok()) return base.status();
  read_said.replay();
  if (!early) root = read_squash_source(source, host, nullptr);
  if (!root.ok()) return root.status();
  sqb::BlockReuse reuse;
  reuse.base = base->get();
  Result<sqb::BuiltImage> built = Status::failed();
  if (o.version == 4) {
    sqb::V4Params p;
    p.block_size = o.block_size;
    p.flags = static_cast<std::uint16_t>(o.flags ? *o.flags : kV4DefaultFlags);
    p.flags = static_cast<std::uint16_t>(p.flags & ~kV4Options);  // decided by the settings
    p.compression = o.compression;
    Result<squashfs::v4::CompressorOptions> settings = compressor_settings(o, where);
    if (!settings.ok()) return settings.status();
    p.options = *settings;
    p.mkfs_time = o.mkfs_time;
    p.reuse = &reuse;
    p.target = target;
    built = sqb::build_v4_image(p, *root);
  } else {
    sqb::V3Params p;
    p.s_minor = static_cast<std::uint16_t>(o.minor);
    p.block_size = o.block_size;
    if (o.flags) p.flags = static_cast<std::uint8_t>(*o.flags);
    p.source_name = dir;
    p.mkfs_time = o.mkfs_time;
    p.reuse = &reuse;
    p.target = target;
    built = sqb::build_v3_image(p, *root);
  }
  // Also the cause of a failed write of its bytes: a file changed while it was read.
  ROMSMITH_TRY(source.check_whole());
  if (built.ok() && (*base)->images() > 0 && reuse.base_unusable)
    console::err("warning: %s: base %s was coded with another version, block size or "
                 "compressor options; every block is coded\n", where, o.base.c_str());
  return built;
}

// ---- minifs ----

struct MinifsVolume {
  mfs::minifs_device* dev = nullptr;
  ~MinifsVolume() {
    if (dev) mfs::minifs_umount(dev);
  }
};

Status minifs_fail(const HostNode& h) {
  console::out("error: %s could not be stored in minifs\n", h.host.empty() ? h.path.c_str()
                                                                          : h.host.c_str());
  return Status::failed();
}

// Stores one node the way mkminifs does (directories before what they hold, names in
// byte order), with the merged attributes; the modes mkminifs gives stand for nodes
// the meta does not describe.
Status store_minifs(mfs::minifs_device* dev, const HostNode& h, const Meta* meta) {
  const bool described = meta && meta->entries.count(h.path) &&
                         meta->entries.at(h.path).type == h.type;
  std::uint32_t mode = h.mode;
  if (!described) mode = h.type == 'd' ? kMinifsDirMode : h.type == 'f' ? kMinifsFileMode : 0644;
  const std::uint32_t uid = h.uid;  // the meta's, the host's or forced: decided by the scan
  const std::uint32_t gid = h.gid;
  const std::uint32_t mtime = described ? h.mtime : 0;
  if (h.path != "/") {
    const mfs::NodeKind kind = h.type == 'd'   ? mfs::NodeKind::directory
                               : h.type == 'f' ? mfs::NodeKind::file
                                               : mfs::NodeKind::symlink;
    std::optional<host_fs::MappedFile> f;
    if (h.type == 'f' && h.size > 0) {
      f.emplace(h.host.c_str());
      if (!f->ok() || f->size() > mfs::kMaxFileSize) return minifs_fail(h);
    }
    const bool stored = mfs::minifs_store_node(dev, h.path.c_str(), kind, {uid, gid, mode, mtime},
                                               h.target.c_str(), f ? f->data() : nullptr,
                                               f ? f->size() : 0);
    if (f && f->cut()) {
      console::out("error: %s: cut short while it was read\n", h.host.c_str());
      return minifs_fail(h);
    }
    if (!stored) return minifs_fail(h);
  }
  for (const HostNode& c : h.children) ROMSMITH_TRY(store_minifs(dev, c, meta));
  return Status::ok();
}

Result<std::vector<std::uint8_t>> build_minifs(const HostNode& host, const Meta* meta,
                                               const BuildOptions& o) {
  MinifsVolume v;
  v.dev = mfs::minifs_mount("", "/", nullptr, static_cast<std::size_t>(o.volume_size));
  if (!v.dev) {
    console::out("error: cannot set up a minifs volume of 0x%llx bytes\n",
                 static_cast<unsigned long long>(o.volume_size));
    return Status::failed();
  }
  ROMSMITH_TRY(store_minifs(v.dev, host, meta));
  std::size_t size = 0;
  const std::uint8_t* bytes = mfs::minifs_mmap(v.dev, &size);
  std::vector<std::uint8_t> out;
  if (bytes) {
    out.assign(bytes, bytes + size);
    host_fs::x_munmap(bytes, size);
  }
  return out;
}

void collect_xattr_paths(const HostNode& n, std::vector<std::string>* out) {
  if (!n.xattrs.empty()) out->push_back(n.path);
  for (const HostNode& c : n.children) collect_xattr_paths(c, out);
}

// The same for a host directory read without a meta, no link followed; what cannot be
// read is left to the builder to report.
void collect_host_xattr_paths(const std::string& host, const std::string& path, int depth,
                              std::vector<std::string>* out) {
  std::optional<squashfs::XattrList> x = read_host_xattrs(host);
  if (x && !x->empty()) out->push_back(path);
  struct ::stat st {};
  if (depth > 256 || ::lstat(host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<host_fs::DirEntry> names;
  auto no_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
  if (host_fs::scandir(host.c_str(), &names, no_dots, host_fs::name_less) < 0) return;
  for (const host_fs::DirEntry& e : names)
    collect_host_xattr_paths(host + "/" + e.name, tree_child(path, e.name), depth + 1, out);
}

// Only SquashFS 4 stores extended attributes: the files that lose theirs, by name.
void warn_unstored_xattrs(std::vector<std::string> paths, const char* format) {
  constexpr std::size_t kNamed = 20;
  if (paths.empty()) return;
  std::string named;
  for (std::size_t i = 0; i < paths.size() && i < kNamed; ++i) named += (i ? ", " : "") + paths[i];
  if (paths.size() > kNamed) named += ", and " + std::to_string(paths.size() - kNamed) + " more";
  console::err("warning: %s stores no extended attributes; not stored for %zu files: %s\n", format,
               paths.size(), named.c_str());
}

}  // namespace

namespace {

// The patterns of an exclude_from file: one a line, blank lines and # comments skipped.
Status read_excludes(const std::string& file, std::vector<std::string>* out) {
  std::optional<std::vector<std::uint8_t>> bytes = host_fs::read_file(file);
  if (!bytes) {
    console::out("error: cannot read the exclude list %s\n", file.c_str());
    return Status::failed();
  }
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!text.empty()) {
    std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back())) line.remove_suffix(1);
    while (!line.empty() && blank(line.front())) line.remove_prefix(1);
    if (!line.empty() && line[0] != '#') out->emplace_back(line);
  }
  return Status::ok();
}

// The owners and exclusions of the options: by default the host's owners for a process
// that is root (fakeroot's too), 0:0 for anyone else.
Result<HostPolicy> policy_of(const BuildOptions& o, const std::string& dir, const std::string& meta_path) {
  HostPolicy p;
  const BuildOptions::Owners owners =
      o.owners ? *o.owners : (::geteuid() == 0 ? BuildOptions::Owners::host : BuildOptions::Owners::root);
  p.host_owners = owners == BuildOptions::Owners::host;
  p.all_root = o.owners == BuildOptions::Owners::root;
  p.uid = o.uid;
  p.gid = o.gid;
  p.excludes = o.excludes;
  std::string beside = dir;
  while (beside.size() > 1 && beside.back() == '/') beside.pop_back();
  const std::size_t cut = beside.rfind('/');
  beside = cut == std::string::npos ? std::string() : beside.substr(0, cut + 1);
  for (const std::string& f : o.exclude_from)
    ROMSMITH_TRY(read_excludes(f[0] == '/' ? f : beside + f, &p.excludes));
  p.meta_source = meta_path;
  return p;
}

}  // namespace

void warn_xattrs_not_stored(const std::string& dir, const char* format) {
  std::vector<std::string> paths;
  collect_host_xattr_paths(dir, "/", 0, &paths);
  warn_unstored_xattrs(std::move(paths), format);
}

Status make_cramfs_file(const char* dir, const char* image, const std::vector<std::string>& options) {
  BuildOptions opts;
  if (!parse_build_options(options, kFsCramfs, "mkcramfs", &opts).is_ok()) return Status::failed(1);
  // base=FILE alone keeps mkcramfs's own build; owners, uid, gid and exclusions make it a
  // directory build as a configuration's CRAMFS directory is built (the meta beside it too).
  if (opts.owners || opts.uid || opts.gid || !opts.excludes.empty() || !opts.exclude_from.empty()) {
    Result<std::vector<std::uint8_t>> built = build_fs_from_directory(kFsCramfs, dir, options, "mkcramfs");
    if (built.status().is_fatal()) return built.status();
    if (!built.ok()) return Status::failed(1);
    host_fs::AtomicFile out(image);
    if (!out.ok() ||
        (!built->empty() && std::fwrite(built->data(), 1, built->size(), out.file()) != built->size()) ||
        !out.commit()) {
      console::out("error: cannot write %s\n", image);
      return Status::failed(1);
    }
    return Status::ok();
  }
  Result<std::unique_ptr<cramfs::PageBase>> base = load_cramfs_base(opts, "mkcramfs");
  if (!base.ok()) return Status::failed(1);
  warn_xattrs_not_stored(dir, "cramfs");
  return cramfs::mkfs_cramfs(dir, image, (*base)->images() > 0 ? base->get() : nullptr);
}

std::string meta_path_for(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + ".meta";
}

namespace {

// What every build from a directory starts from: the meta, the options, the host tree
// (and a SquashFS build's base, read meanwhile).
struct Source {
  std::optional<Meta> meta;
  BuildOptions opts;
  HostNode host;
  std::unique_ptr<EarlyBase> base;
};

Result<Source> read_source(int fs_type, const std::string& dir, const std::vector<std::string>& options,
                           const char* where) {
  Source s;
  const std::string mp = meta_path_for(dir);
  if (host_fs::exists(mp)) {
    Result<Meta> m = read_meta_file(mp);
    if (!m.ok()) return m.status();
    s.meta = m.take();
  }
  if (s.meta) ROMSMITH_TRY(parse_build_options(s.meta->options, fs_type, mp.c_str(), &s.opts));
  // A meta's base lies beside it, wherever the build runs.
  if (!s.opts.base.empty() && s.opts.base[0] != '/') s.opts.base = dirname(mp) + "/" + s.opts.base;
  ROMSMITH_TRY(parse_build_options(options, fs_type, where, &s.opts));
  Result<HostPolicy> policy = policy_of(s.opts, dir, mp);
  if (!policy.ok()) return policy.status();
  if (fs_type == kFsSquashfs && !s.opts.base.empty()) s.base = std::make_unique<EarlyBase>(s.opts, where);
  Result<HostNode> host =
      scan_host_tree(dir, s.meta ? &*s.meta : nullptr, limits_for(fs_type, s.opts.version), *policy);
  if (!host.ok()) return host.status();
  s.host = host.take();
  if (fs_type != kFsSquashfs || s.opts.version != 4) {
    std::vector<std::string> paths;
    collect_xattr_paths(s.host, &paths);
    const char* format = fs_type == kFsCramfs ? "cramfs" : fs_type == kFsMinifs ? "minifs" : "SquashFS 3";
    warn_unstored_xattrs(std::move(paths), format);
  }
  return s;
}

}  // namespace

Result<std::vector<std::uint8_t>> build_fs_from_directory(int fs_type, const std::string& dir,
                                                          const std::vector<std::string>& options,
                                                          const char* where, std::size_t room) {
  if (fs_type != kFsCramfs && fs_type != kFsSquashfs && fs_type != kFsMinifs) {
    console::out("error: %s: a %s partition cannot be built from a directory\n", where,
                 get_fstype(fs_type));
    return Status::failed();
  }
  Result<Source> s = read_source(fs_type, dir, options, where);
  if (!s.ok()) return s.status();
  if (fs_type == kFsCramfs) return build_cramfs(dir, s->host, s->opts, where);
  if (fs_type == kFsSquashfs) {
    // Built in memory, in the buffer it is returned in.
    sqb::ImageTarget in_memory;
    in_memory.memory = true;
    in_memory.room = room;
    Result<sqb::BuiltImage> image = build_squashfs(dir, s->host, s->opts, where, s->base.get(), in_memory);
    if (!image.ok()) return image.status();
    return image->take();
  }
  return build_minifs(s->host, s->meta ? &*s->meta : nullptr, s->opts);
}

Result<squashfs::writer::BuiltImage> build_squashfs_from_directory(const std::string& dir,
                                                                   const std::vector<std::string>& options,
                                                                   const char* where, int into) {
  Result<Source> s = read_source(kFsSquashfs, dir, options, where);
  if (!s.ok()) return s.status();
  sqb::ImageTarget target;
  target.fd = into;
  return build_squashfs(dir, s->host, s->opts, where, s->base.get(), target);
}

}  // namespace romsmith::flash
