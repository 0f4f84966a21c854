// The three directory builders: a host tree checked and read once, then handed to the
// cramfs writer, the SquashFS builder or a fresh minifs volume.
#include "flash/host/fs_from_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "cramfs/base.h"
#include "cramfs/layout.h"
#include "cramfs/writer.h"
#include "flash/host/host_tree.h"
#include "flash/host/meta.h"
#include "flash/image.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/writer.h"
#include "squashfs/writer/base.h"

namespace romsmith::flash {
namespace {

namespace sqb = squashfs::writer;
namespace mfs = minifs;

constexpr std::uint32_t kMinifsFileMode = 0664;  // what mkminifs gives files
constexpr std::uint32_t kMinifsDirMode = 0775;   // and directories
constexpr std::uint32_t kMinifsMaxFile = mfs::kMaxFileSize;
constexpr std::uint16_t kV4Options = 0x0400;
constexpr std::uint16_t kV4DefaultFlags = 0x00c0;
constexpr std::uint64_t kMapFrom = 256u << 10;  // files this large are mapped, not read

}  // namespace

HostLimits limits_for(int fs_type) {
  HostLimits l;
  if (fs_type == kFsCramfs) {
    l.format = "cramfs";
    l.max_name = cramfs::kMaxNameLen;
    l.max_file = cramfs::kMaxFileSize;
    l.max_uid = cramfs::kMaxUid;
    l.max_gid = cramfs::kMaxGid;
    l.max_target = cramfs::kMaxFileSize;  // a link's target is its content
  } else if (fs_type == kFsSquashfs) {
    l.format = "SquashFS";
    l.max_name = 256;
  } else {
    l.format = "minifs";
    l.max_name = mfs::kNameBytes - 1;
    l.max_path = 127;
    l.max_file = kMinifsMaxFile;
    l.max_target = mfs::kAliasBytes - 1;
    l.special_nodes = false;
  }
  return l;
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

// The `fs_type` images a base file holds: the file itself when it is one, else every
// such partition of the flash image in it. Failed, said, when it is neither.
Result<std::vector<std::vector<std::uint8_t>>> base_images(const std::string& path, int fs_type,
                                                           const char* where) {
  std::optional<std::vector<std::uint8_t>> bytes = host_fs::read_file(path);
  if (!bytes) {
    console::err("error: %s: base %s: %s\n", where, path.c_str(), std::strerror(errno));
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
    std::vector<std::uint8_t> part(p.data(), p.data() + used_bytes(p));
    if (is_fs_image(part, fs_type)) out.push_back(std::move(part));
  }
  if (out.empty())
    console::err("warning: %s: base %s holds no %s partition; every block is coded\n", where,
                 path.c_str(), fs_label(fs_type));
  return out;
}

// ---- cramfs ----

std::uint32_t cramfs_size_of(const HostNode& n) {
  return (n.type == 'c' || n.type == 'b') ? encode_dev(n.major, n.minor) & 0xFFFFFFu : 0;
}

// Lays the merged attributes over the writer's tree and adds the nodes only the meta has.
void overlay_cramfs(cramfs::entry* root, const HostNode& host) {
  std::map<std::string, const HostNode*> by_path;
  index_tree(host, &by_path);
  std::map<std::string, cramfs::entry*> dirs;
  std::vector<std::pair<cramfs::entry*, std::string>> stack{{root, "/"}};
  while (!stack.empty()) {
    auto [e, p] = stack.back();
    stack.pop_back();
    auto it = by_path.find(p);
    if (it != by_path.end() && meta_type_of_mode(e->mode) == it->second->type) {
      const HostNode& h = *it->second;
      e->mode = meta_mode_of_type(h.type) | h.mode;
      e->uid = h.uid;
      e->gid = h.gid;
      if (h.type == 'c' || h.type == 'b') e->size = cramfs_size_of(h);
    }
    if ((e->mode & 0170000) == 0040000) dirs[p] = e;
    for (cramfs::entry* c = e->child; c; c = c->next) stack.emplace_back(c, tree_child(p, c->name));
  }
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
    cramfs::cramfs_insert_sorted(d->second, n);
  }
  root->size = cramfs::cramfs_resize(root);
}

}  // namespace

Result<std::unique_ptr<cramfs::PageBase>> load_cramfs_base(const BuildOptions& o,
                                                           const char* where) {
  auto pages = std::make_unique<cramfs::PageBase>();
  if (o.base.empty()) return pages;
  Result<std::vector<std::vector<std::uint8_t>>> images = base_images(o.base, kFsCramfs, where);
  if (!images.ok()) return images.status();
  for (std::vector<std::uint8_t>& im : *images) {
    if (!pages->add(std::move(im)).is_ok()) {
      console::err("error: %s: base %s: a cramfs image in it cannot be read\n", where,
                   o.base.c_str());
      return Status::failed();
    }
  }
  return pages;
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
                                               bool with_meta, const BuildOptions& o,
                                               const char* where) {
  warn_wide_devices(host);
  Result<std::unique_ptr<cramfs::PageBase>> base = load_cramfs_base(o, where);
  if (!base.ok()) return base.status();
  Result<cramfs::Tree> tree = cramfs::cramfs_parse_directory(dir.c_str(), nullptr);
  if (!tree.ok()) return tree.status();
  if (with_meta) overlay_cramfs(tree->get(), host);
  if ((*base)->images() > 0) (*tree)->image->base = base->get();
  return cramfs::cramfs_mmap(tree->get());
}

// ---- SquashFS ----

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
    // Nodes group into one inode only when their records are equal: host hard links
    // share a key, every other node gets one of its own.
    n.st.ino = h.link_key ? h.link_key : (std::uint64_t{1} << 40) + ++unique_;
    if (h.type == 'c' || h.type == 'b') n.st.rdev = encode_dev(h.major, h.minor);
    if (h.type == 'f' && h.size > 0 && h.size < kMapFrom) {
      // Small files are read: a tree of many thousands would exhaust the mappings a
      // process may hold.
      std::optional<std::vector<std::uint8_t>> bytes = host_fs::read_file(h.host);
      if (!bytes) {
        console::out("error: %s: cannot be read\n", h.host.c_str());
        return Status::failed();
      }
      small_.push_back(std::move(*bytes));
      n.content = ByteView(small_.back());
      n.st.size = small_.back().size();
    } else if (h.type == 'f' && h.size > 0) {
      auto f = std::make_unique<host_fs::MappedFile>(h.host.c_str());
      if (!f->ok()) {
        console::out("error: %s: cannot be read\n", h.host.c_str());
        return Status::failed();
      }
      n.content = f->view();
      n.st.size = f->size();
      files_.push_back(std::move(f));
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

 private:
  std::vector<std::unique_ptr<host_fs::MappedFile>> files_;
  std::deque<std::vector<std::uint8_t>> small_;  // a deque: views into it stay valid
  std::uint64_t unique_ = 0;
};

// The blocks of the base images that the builder may copy; none without a base.
Result<std::unique_ptr<sqb::BaseBlocks>> squashfs_base(const BuildOptions& o, const char* where) {
  auto blocks = std::make_unique<sqb::BaseBlocks>();
  if (o.base.empty()) return blocks;
  Result<std::vector<std::vector<std::uint8_t>>> images = base_images(o.base, kFsSquashfs, where);
  if (!images.ok()) return images.status();
  for (std::vector<std::uint8_t>& im : *images) {
    if (!blocks->add(std::move(im)).is_ok()) {
      console::err("error: %s: base %s: a SquashFS image in it cannot be read\n", where,
                   o.base.c_str());
      return Status::failed();
    }
  }
  return blocks;
}

Result<std::vector<std::uint8_t>> build_squashfs(const std::string& dir, const HostNode& host,
                                                 const BuildOptions& o, const char* where) {
  Result<std::unique_ptr<sqb::BaseBlocks>> base = squashfs_base(o, where);
  if (!base.ok()) return base.status();
  sqb::BlockReuse reuse;
  reuse.base = base->get();
  SquashSource source;
  Result<sqb::SourceNode> root = source.convert(host);
  if (!root.ok()) return root.status();
  Result<std::vector<std::uint8_t>> built = Status::failed();
  if (o.version == 4) {
    sqb::V4Params p;
    p.block_size = o.block_size;
    p.flags = static_cast<std::uint16_t>(o.flags ? *o.flags : kV4DefaultFlags);
    p.flags = static_cast<std::uint16_t>(p.flags & ~kV4Options);
    if (o.bcj != 0 || (o.dict_size != 0 && o.dict_size != o.block_size)) {
      p.flags = static_cast<std::uint16_t>(p.flags | kV4Options);
      p.options_dict = o.dict_size;
      p.options_filters = o.bcj;
    }
    p.mkfs_time = o.mkfs_time;
    p.reuse = &reuse;
    built = sqb::build_v4(p, *root);
  } else {
    sqb::V3Params p;
    p.s_minor = static_cast<std::uint16_t>(o.minor);
    p.block_size = o.block_size;
    if (o.flags) p.flags = static_cast<std::uint8_t>(*o.flags);
    p.source_name = dir;
    p.mkfs_time = o.mkfs_time;
    p.reuse = &reuse;
    built = sqb::build_v3(p, *root);
  }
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
  const std::uint32_t uid = described ? h.uid : 0;
  const std::uint32_t gid = described ? h.gid : 0;
  const std::uint32_t mtime = described ? h.mtime : 0;
  if (h.path != "/") {
    const mfs::NodeKind kind = h.type == 'd'   ? mfs::NodeKind::directory
                               : h.type == 'f' ? mfs::NodeKind::file
                                               : mfs::NodeKind::symlink;
    std::optional<host_fs::MappedFile> f;
    if (h.type == 'f' && h.size > 0) {
      f.emplace(h.host.c_str());
      if (!f->ok() || f->size() > kMinifsMaxFile) return minifs_fail(h);
    }
    if (!mfs::minifs_store_node(dev, h.path.c_str(), kind, {uid, gid, mode, mtime}, h.target.c_str(),
                                f ? f->data() : nullptr, f ? f->size() : 0))
      return minifs_fail(h);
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

}  // namespace

Status make_cramfs_file(const char* dir, const char* image, const std::vector<std::string>& options) {
  BuildOptions opts;
  if (!parse_build_options(options, kFsCramfs, "mkcramfs", &opts).is_ok()) return Status::failed(1);
  Result<std::unique_ptr<cramfs::PageBase>> base = load_cramfs_base(opts, "mkcramfs");
  if (!base.ok()) return Status::failed(1);
  return cramfs::mkfs_cramfs(dir, image, (*base)->images() > 0 ? base->get() : nullptr);
}

std::string meta_path_for(const std::string& dir) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + ".meta";
}

Result<std::vector<std::uint8_t>> build_fs_from_directory(int fs_type, const std::string& dir,
                                                          const std::vector<std::string>& options,
                                                          const char* where) {
  if (fs_type != kFsCramfs && fs_type != kFsSquashfs && fs_type != kFsMinifs) {
    console::out("error: %s: a %s partition cannot be built from a directory\n", where,
                 get_fstype(fs_type));
    return Status::failed();
  }
  std::optional<Meta> meta;
  const std::string mp = meta_path_for(dir);
  if (host_fs::exists(mp)) {
    Result<Meta> m = read_meta_file(mp);
    if (!m.ok()) return m.status();
    meta = m.take();
  }
  BuildOptions opts;
  if (meta) ROMSMITH_TRY(parse_build_options(meta->options, fs_type, mp.c_str(), &opts));
  // A meta's base lies beside it, wherever the build runs.
  if (!opts.base.empty() && opts.base[0] != '/') opts.base = dirname(mp) + "/" + opts.base;
  ROMSMITH_TRY(parse_build_options(options, fs_type, where, &opts));
  Result<HostNode> host = scan_host_tree(dir, meta ? &*meta : nullptr, limits_for(fs_type));
  if (!host.ok()) return host.status();
  if (fs_type == kFsCramfs) return build_cramfs(dir, *host, meta.has_value(), opts, where);
  if (fs_type == kFsSquashfs) return build_squashfs(dir, *host, opts, where);
  return build_minifs(*host, meta ? &*meta : nullptr, opts);
}

}  // namespace romsmith::flash
