// The listing, the host directory loader, the image writers and the exporter.
#include "minifs/image_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/console.h"
#include "common/host_fs.h"

namespace romsmith::minifs {

namespace {

constexpr std::size_t kMaxHostPath = 255;
constexpr std::size_t kCopyPiece = 2048;
constexpr int kMaxListDepth = 128;

// Takes obj->sum as the length of the name, capped at the field size so that a larger value cannot
// read past it.
std::string name_of(const minifs_Object* obj) {
  return std::string(reinterpret_cast<const char*>(obj->Header.name),
                     std::min<std::size_t>(obj->sum, kNameBytes));
}

// The sibling list is circular through the parent's list head, so the last entry's next link
// points back at that head. An object without a parent is never last.
bool is_last_entry(const minifs_Object* obj) {
  return obj->parent && obj->siblings.next == &obj->parent->children;
}

// Prints one line per child, then descends. lasts holds a flag for each level above: a level whose
// entry was the last draws blanks, the others draw a bar, so flags 0 and 1 print a bar column
// followed by an empty one.
void ls_dir(minifs_Object* dir, std::vector<char>& lasts) {
  for (minifs_Object* c : dir->children) {
    for (char last : lasts) console::out("%s", last ? "    " : "|   ");
    const bool last = c->siblings.next == &dir->children;
    const std::string name = name_of(c);
    console::out(last ? "`-- %s" : "|-- %s", name.c_str());
    if (c->Header.type == MINIFS_OBJECT_TYPE_FILE) {
      console::out("\t\t(%u)\n", c->Header.rawFileSize);
    } else if (c->Header.type == MINIFS_OBJECT_TYPE_SYMLINK) {
      console::out("\t\t(%u)\n", static_cast<unsigned>(strnlen(
                                     reinterpret_cast<const char*>(c->Header.alias), kAliasBytes)));
    } else {
      console::out("\n");
    }
    // Directories at the depth limit are still listed but not entered, which bounds the recursion.
    if (c->is_directory() && static_cast<int>(lasts.size()) < kMaxListDepth) {
      lasts.push_back(last ? 1 : 0);
      ls_dir(c, lasts);
      lasts.pop_back();
    }
  }
}

// ---- loader ----

struct LoadCtx {
  minifs_device* dev;
  std::string base;  // the top directory without trailing '/'
  // At 1 or more, volume paths start below the top directory; at 0 or less they keep the whole
  // host path.
  int level;
  int incomplete = 0;
};

void report_incomplete(LoadCtx& ctx, const std::string& path) {
  console::out("error: %s could not be stored in minifs\n", path.c_str());
  ctx.incomplete++;
}

// A symbolic link is stored as one (with the mode a volume gives links); devices,
// fifos and sockets have no object type, so they are refused by name, never dropped.
void copy_other(LoadCtx& ctx, const std::string& path, const std::string& vol,
                const host_fs::FileStatus& st) {
  if (!S_ISLNK(st.st_mode)) {
    console::err("error: %s: %s\n", path.c_str(),
                 limit_refusal(kLimits, EntryFacts{.type = 'p'}).c_str());
    report_incomplete(ctx, path);
    return;
  }
  std::vector<char> target(kAliasBytes + 1);
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  const std::string why = limit_refusal(
      kLimits, EntryFacts{.type = 'l', .target = n < 0 ? 0 : static_cast<std::size_t>(n)});
  if (n < 0 || !why.empty()) {
    console::err("error: %s: %s\n", path.c_str(), n < 0 ? std::strerror(errno) : why.c_str());
    report_incomplete(ctx, path);
    return;
  }
  const std::string t(target.data(), static_cast<std::size_t>(n));
  if (minifs_symlink(ctx.dev, t.c_str(), vol.c_str()) != 0) report_incomplete(ctx, path);
}

void copy_file_process(LoadCtx& ctx, const std::string& path, const host_fs::FileStatus& st) {
  std::string vol;
  if (ctx.level >= 1) {
    if (path.size() <= ctx.base.size()) return;  // the top directory itself
    vol = path.substr(ctx.base.size());
  } else {
    vol = "/" + path;
  }
  if (vol.size() > kMaxVolumePath) {
    report_incomplete(ctx, path);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    if (minifs_mkdir(ctx.dev, vol.c_str(), 0775) != 0) report_incomplete(ctx, path);
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    copy_other(ctx, path, vol, st);
    return;
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  minifs_Handle* h = minifs_open(ctx.dev, vol.c_str(), kOpenCreate, 0664);
  if (!h) {
    if (in) std::fclose(in);
    report_incomplete(ctx, path);
    return;
  }
  bool whole = in != nullptr;
  if (in) {
    std::uint8_t buf[kCopyPiece];
    std::uint32_t offset = 0;
    for (;;) {
      const std::size_t got = std::fread(buf, 1, sizeof buf, in);
      if (got == 0) break;
      const int put = minifs_write(h, buf, static_cast<std::uint32_t>(got), offset);
      if (put < 0 || static_cast<std::size_t>(put) < got) whole = false;
      if (put > 0) offset += static_cast<std::uint32_t>(put);
      if (put <= 0) break;
    }
    if (std::ferror(in)) whole = false;
    std::fclose(in);
  }
  if (minifs_sync(h) < 0) whole = false;
  minifs_close(h);
  if (!whole) report_incomplete(ctx, path);
}

void ls_host_dir(LoadCtx& ctx, const std::string& dir, bool top) {
  std::vector<host_fs::DirEntry> names;
  auto not_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
  if (host_fs::scandir(dir.c_str(), &names, not_dots, host_fs::name_less) < 0) {
    if (!top) report_incomplete(ctx, dir);
    return;
  }
  host_fs::FileStatus st;
  if (host_fs::lstat(dir.c_str(), &st) == 0) copy_file_process(ctx, dir, st);
  const std::string& prefix = top ? ctx.base : dir;
  for (const host_fs::DirEntry& e : names) {
    const std::string path = prefix + "/" + e.name;
    if (path.size() > kMaxHostPath) {
      report_incomplete(ctx, path);
      continue;
    }
    if (host_fs::lstat(path.c_str(), &st) != 0) {
      report_incomplete(ctx, path);
      continue;
    }
    if (S_ISDIR(st.st_mode))
      ls_host_dir(ctx, path, false);
    else
      copy_file_process(ctx, path, st);
  }
}

// ---- exporter ----

std::string join_export(std::string dir, const std::string& name) {
  // Drops one trailing slash before joining: "out/" and "out" both give "out/a", while "/" and an
  // empty string give "/a".
  if (dir.size() <= 1) return dir + (!dir.empty() && dir.back() == '/' ? "" : "/") + name;
  if (dir.back() == '/') dir.pop_back();
  return dir + "/" + name;
}

std::string join_process(const std::string& dir, const std::string& name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// Opens by object rather than by path, sharing the handle in the same way as minifs_open. Each
// success must be matched by a minifs_close.
minifs_Handle* open_object(minifs_Object* obj) {
  if (!obj->handle) {
    auto* h = new (std::nothrow) minifs_Handle();
    if (!h) return nullptr;
    h->obj = obj;
    obj->handle = h;
  }
  obj->handle->ref++;
  return obj->handle;
}

int export_file(minifs_Object* obj, const std::string& host) {
  minifs_Handle* h = open_object(obj);
  if (!h) return -1;
  // Every block of a file is written with a record, so a size past the last record is a
  // damaged claim; exported, a few such files of a small volume would be gigabytes of
  // zeros. Blocks a write never finished may still sit in the cache, counted as written.
  if (minifs_cache(h) == 0 && h->dirty == 0 &&
      static_cast<std::uint64_t>(obj->Header.rawFileSize) >
          static_cast<std::uint64_t>(h->recordedBlocks) * kContentBlockSize) {
    console::out("error: minifs file %s claims %u bytes, more than the volume holds for it\n",
                 host.c_str(), obj->Header.rawFileSize);
    minifs_close(h);
    return -1;
  }
  // O_NOFOLLOW makes the open fail with ELOOP when the last path component is a symbolic link, so
  // a link at the target is not written through.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    // Saved at once, because the close below may change errno.
    const int e = errno;
    minifs_close(h);
    if (e == ELOOP) {
      console::out("warning: %s is a symbolic link, not followed\n", host.c_str());
      // Zero rather than an error, so one link on the host does not end the whole export.
      return 0;
    }
    return -1;
  }
  int result = 0;
  std::uint8_t buf[kCopyPiece];
  for (std::uint32_t offset = 0;;) {
    std::memset(buf, 0, sizeof buf);
    const int got = minifs_read(h, buf, sizeof buf, offset);
    if (got < 0) {
      result = -1;
      break;
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the rest is offered again; an interrupted call is
    // simply repeated.
    while (written < static_cast<std::size_t>(got)) {
      const ssize_t w = ::write(fd, buf + written, static_cast<std::size_t>(got) - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      written += static_cast<std::size_t>(w);
    }
    if (written < static_cast<std::size_t>(got)) {
      result = -1;
      break;
    }
    // A short piece marks the end of the file. A file of 4096 bytes takes two full pieces and then
    // a read of 0.
    if (got < static_cast<int>(sizeof buf)) break;
    offset += static_cast<std::uint32_t>(got);
  }
  // Some file systems report a failed write as late as close, so its result counts too.
  if (::close(fd) != 0) result = -1;
  minifs_close(h);
  return result;
}

// The in-use blocks, page by page. A full disk or a file-size limit fails every later
// write too: one line says what failed, and the writing stops there.
bool write_image(minifs_device* device, std::FILE* f) {
  for (int b = device->StartBlock; b <= device->EndBlock; ++b) {
    const minifs_Block& blk = device->blocks[static_cast<std::size_t>(b)];
    // Blocks with no page in use are left out, so a block's place in the image can differ from its
    // place on the device. minifs_image_size applies the same test and must stay in step.
    if (blk.blockInfo.pagesInUse <= 0) continue;
    // Once a block is taken, all its pages are written, unused ones included, each as its data
    // followed by its tags.
    for (int j = 0; j < blk.page_count; ++j) {
      std::uint8_t data[kDataBytesPerChunk];
      minifs_PageTags tags;
      device_ReadPage(device, blk.start_page + j, data, &tags);
      if (std::fwrite(data, 1, sizeof data, f) != sizeof data) {
        console::out("write chunk error!\n");
        return false;
      }
      if (std::fwrite(tags.b.data(), 1, kTagBytes, f) != kTagBytes) {
        console::out("errite tags error.\n");
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int minifs_ls(minifs_Object* root, int level) {
  if (!root) return 0;
  std::vector<char> lasts;
  // The ancestors of root's children below the listing's root: root itself and up.
  const minifs_Object* a = root;
  // Climbs at most level ancestors and puts each flag in front, so the outermost one ends up
  // first, in the order ls_dir prints them.
  for (int i = 0; i < level && a && a->parent; ++i, a = a->parent)
    lasts.insert(lasts.begin(), is_last_entry(a) ? 1 : 0);
  ls_dir(root, lasts);
  return 0;
}

// The return value is 0 even when entries were lost; the count in incomplete is what tells. It is
// zeroed first so that it is set on the early return as well.
int minifs_load(minifs_device* dev, const char* local_directory, int level, int* incomplete) {
  if (incomplete) *incomplete = 0;
  if (!dev || !local_directory) return 0;
  LoadCtx ctx{dev, local_directory, level};
  while (ctx.base.size() > 1 && ctx.base.back() == '/') ctx.base.pop_back();
  // An empty base lets the same prefix cutting work for the root: "/etc" minus 0 characters is
  // still "/etc".
  if (ctx.base == "/") ctx.base.clear();
  ls_host_dir(ctx, ctx.base.empty() ? std::string("/") : ctx.base, true);
  if (incomplete) *incomplete = ctx.incomplete;
  return 0;
}

int minifs_mkimg(minifs_device* device, const char* image) {
  if (!device || !image) return -1;
  host_fs::AtomicFile out(image);
  if (!out.ok()) return -1;
  // commit is reached after the whole image was written, so a failed write never commits a partial
  // one.
  if (write_image(device, out.file()) && out.commit()) return 0;
  const int e = errno;
  // Callers may print errno, so a failure that left it at 0 is given EIO.
  errno = e ? e : EIO;
  return -1;
}

std::size_t minifs_image_size(minifs_device* device) {
  if (!device) return 0;
  std::size_t n = 0;
  for (int b = device->StartBlock; b <= device->EndBlock; ++b)
    if (device->blocks[static_cast<std::size_t>(b)].blockInfo.pagesInUse > 0) n += kBlockBytes;
  return n;
}

const std::uint8_t* minifs_mmap(minifs_device* dev, std::size_t* size) {
  if (!dev) return nullptr;
  host_fs::TempFile tmp("tmp_XXXXXX");
  // fclose will close the descriptor it is given, so the stream gets a duplicate and the temporary
  // file keeps its own.
  const int fd = tmp.ok() ? ::dup(tmp.fd()) : -1;
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
  if (!f && fd >= 0) ::close(fd);
  bool written = f && write_image(dev, f);
  // Buffered data may first reach the file here, so a failing fclose means the image is not
  // complete.
  if (f && std::fclose(f) != 0) written = false;
  if (!written) {
    console::out("error: %s %d\n", "minifs_mmap", 613);
    return nullptr;
  }
  if (minifs_image_size(dev) == 0) return nullptr;  // nothing to map
  return host_fs::x_fmmap(tmp.path().c_str(), size);
}

int minifs_dump(minifs_device* dev, const char* local_dir, const char* minifs_dir) {
  if (!dev || !local_dir || !minifs_dir) return -1;
  minifs_Object* obj = minifs_FindObjectByName(dev, minifs_dir);
  if (!obj) return -1;
  return minifs_export(dev, obj, minifs_dir, local_dir, write_file_process);
}

// Visits the tree parents first, so a directory is made on the host before anything goes into it.
// The result counts processed objects, directories included: one directory holding two files gives
// 3.
int minifs_export(minifs_device* dev, minifs_Object* parent, const char* minifs_dir,
                  const char* local_dir, ExportFn process) {
  if (!dev || !parent || !parent->is_directory() || parent->children.empty() || !process)
    return 0;
  int count = 0;
  for (minifs_Object* child : parent->children) {
    const std::string name = name_of(child);
    // Names come from the volume and become part of host paths, so one that is not plain is
    // skipped before any path is built from it, along with everything below it.
    if (!is_plain_name(name)) {
      console::out("warning: unsafe name <%s> in <%s> skipped\n", printable(name).c_str(),
                   minifs_dir);
      continue;
    }
    const std::string m = join_export(minifs_dir, name);
    const std::string l = join_export(local_dir, name);
    if (l.size() > kMaxHostPath || m.size() > kMaxHostPath) {
      console::out("warning: path too long <%s> skipped\n", printable(l).c_str());
      continue;
    }
    // process gets the two parent directories and adds the name itself. A negative result stops
    // the export at each level above, while skipped entries do not.
    const int r = process(child, minifs_dir, local_dir);
    if (r < 0) return r;
    if (child->is_directory()) {
      const int sub = minifs_export(dev, child, m.c_str(), l.c_str(), process);
      if (sub < 0) return sub;
      count += sub;
    }
    count += 1;
  }
  return count;
}

int write_file_process(minifs_Object* obj, const char* m_name, const char* l_name) {
  if (!obj || !m_name || !l_name) return -1;
  const std::string name = name_of(obj);
  const std::string host = join_process(l_name, name);
  switch (obj->Header.type) {
    case MINIFS_OBJECT_TYPE_FILE:
      return export_file(obj, host);
    case MINIFS_OBJECT_TYPE_DIRECTORY:
      // mkdir also fails when the directory is already there, and that ends the export.
      return ::mkdir(host.c_str(), 0775) == 0 ? 0 : -1;
    case MINIFS_OBJECT_TYPE_SYMLINK: {
      // One byte longer than the field and zeroed, so a target that fills the field still ends in
      // a NUL for printing.
      char alias[kAliasBytes + 1] = {};
      std::memcpy(alias, obj->Header.alias, kAliasBytes);
      console::out(
          "warning: unminifs tool for windows unsupport create symlink now, <path: %-20s>, <link "
          "path: %-20s>\n",
          host.c_str(), alias);
      return 0;
    }
    default:
      console::out("minifs unsupport type now!\n");
      return -1;
  }
}

bool minifs_store_node(minifs_device* dev, const char* path, NodeKind kind,
                       const NodeAttributes& a, const char* target, const std::uint8_t* data,
                       std::size_t size) {
  const std::uint32_t type = kind == NodeKind::directory ? MINIFS_OBJECT_TYPE_DIRECTORY
                             : kind == NodeKind::file    ? MINIFS_OBJECT_TYPE_FILE
                                                         : MINIFS_OBJECT_TYPE_SYMLINK;
  minifs_Object* obj = minifs_CreateNewObjectByName(dev, path, type, a.uid, a.gid, a.mode, nullptr,
                                                    kind == NodeKind::symlink ? target : nullptr);
  if (!obj) return false;
  // The header is written again only when it differs from what creating wrote.
  const bool rewrite = a.mtime != 0 || (kind == NodeKind::symlink && a.mode != 0644);
  obj->Header.yst_mtime = a.mtime;
  obj->Header.yst_mode = a.mode;
  if (kind == NodeKind::file && size > 0) {
    if (size > kMaxFileSize) return false;
    minifs_Handle* fh = minifs_open(dev, path, kOpenReadWrite, a.mode);
    if (!fh) return false;
    const int put = minifs_write(fh, data, static_cast<std::uint32_t>(size), 0);
    const int synced = minifs_sync(fh);
    minifs_close(fh);
    return put == static_cast<int>(size) && synced >= 0;
  }
  return !rewrite || minifs_UpdateObjectHeader(obj, nullptr, 0) >= 0;
}

}  // namespace romsmith::minifs
