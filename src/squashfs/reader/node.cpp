// Node creation: the root, each listed entry, and the stat the shell shows.
#include "squashfs/reader/node.h"

#include <sys/stat.h>

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "common/console.h"

namespace romsmith::squashfs::reader {

std::uint32_t type_bits(int type) {
  switch (type) {
    case kTypeDir: return S_IFDIR;
    case kTypeFile: return S_IFREG;
    case kTypeSymlink: return S_IFLNK;
    case kTypeBlkdev: return S_IFBLK;
    case kTypeChrdev: return S_IFCHR;
    case kTypeFifo: return S_IFIFO;
    default: return S_IFSOCK;
  }
}

void fill_stat(squashfs_entry* e) {
  const inode& ino = e->cur_inode;
  host_fs::FileStatus st;
  st.st_ino = static_cast<std::uint32_t>(ino.inode_number);
  st.st_mode = static_cast<std::uint32_t>(ino.mode);
  st.st_nlink = 1;
  st.st_uid = ino.uid;
  st.st_gid = ino.gid;
  if (ino.type == kTypeBlkdev || ino.type == kTypeChrdev)
    st.st_rdev = static_cast<std::uint64_t>(ino.data);
  st.st_size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ino.data));
  st.st_mtime_ = ino.time;
  e->stbuf = st;
}

squashfs_entry* dir_fill(squashfs_data& d, squashfs_entry* parent, const std::string& name,
                         const inode& ino) {
  if (name == "." || name == "..") return nullptr;
  // Nodes are indexed by their paths as C strings: a name holding a zero byte or a '/'
  // would share a key with another node, and lookups and removals would hit that one.
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    console::err("squashfs warning: [dir_fill] skipping unusable name \"%s\" in %s\n",
                 name.c_str(), parent->path.empty() ? "/" : parent->path.c_str());
    return nullptr;
  }
  // A directory listing a name twice is refused by the kernel and by checkers; keeping
  // the first lets a save write a directory they read.
  std::string path = parent->path + "/" + name;
  if (hash_get(d.entry_table.get(), path.c_str())) {
    console::err("squashfs warning: [dir_fill] skipping duplicate name \"%s\" in %s\n",
                 name.c_str(), parent->path.empty() ? "/" : parent->path.c_str());
    return nullptr;
  }
  squashfs_entry* e = d.new_node();
  e->name = name;
  e->cur_inode = ino;
  e->path = std::move(path);
  e->parent = parent;
  e->prev = parent->last_child;
  if (parent->last_child)
    parent->last_child->next = e;
  else
    parent->child = e;
  parent->last_child = e;
  fill_stat(e);
  if (hash_add(d.entry_table.get(), e->path.c_str(), e) != 0) throw std::bad_alloc();
  if (ino.inode_number >= d.last_node && ino.inode_number < INT32_MAX)
    d.last_node = ino.inode_number + 1;
  return e;
}

squashfs_entry* make_root(squashfs_data& d, const inode& ino) {
  squashfs_entry* e = d.new_node();
  e->name.assign(1, '/');  // not a literal: GCC 12 warns falsely (-Wrestrict) at -O2
  e->cur_inode = ino;
  fill_stat(e);
  d.root_entry = e;
  if (hash_add(d.entry_table.get(), "/", e) != 0) throw std::bad_alloc();
  if (ino.inode_number >= d.last_node && ino.inode_number < INT32_MAX)
    d.last_node = ino.inode_number + 1;
  return e;
}

}  // namespace romsmith::squashfs::reader
