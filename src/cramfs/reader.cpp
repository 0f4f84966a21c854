// The cramfs image reader over an open image file, or an image in memory.
#include "cramfs/reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/bytes.h"
#include "common/console.h"

namespace romsmith::cramfs {

namespace {

constexpr std::int32_t kTableBuckets = 400;

// Marker stored for paths known to be missing; only its address matters.
char g_negative_marker;

// The two failures are kept apart because callers print different messages for them. short_read
// covers a read error as well as the end of the data.
enum class ReadResult { ok, seek_failed, short_read };

// Reads exactly n bytes at `at`. errno is cleared first so that a short read at the
// end of the file reports 0; an image in memory ends the same way.
ReadResult read_at(const cramfs_data* d, std::uint64_t at, void* buf, std::size_t n) {
  errno = 0;
  if (d->mem) {
    // Written as a subtraction after at is checked, so a large offset can't make at + n wrap.
    if (at > d->mem_len || n > d->mem_len - at) return ReadResult::short_read;
    if (n > 0) std::memcpy(buf, d->mem + at, n);
    return ReadResult::ok;
  }
  const int fd = d->fd;
  // The seek and the reads after it share the descriptor's single file position, so two threads
  // must not read through the same fd at once.
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) == static_cast<off_t>(-1))
    return ReadResult::seek_failed;
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  // read() may deliver fewer bytes than asked. An interrupted call is repeated from the same
  // position; zero bytes means the file ended early.
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReadResult::short_read;
    }
    if (r == 0) return ReadResult::short_read;
    got += static_cast<std::size_t>(r);
  }
  return ReadResult::ok;
}

void report_seek(const char* prefix) { console::err("%s: %s\n", prefix, std::strerror(errno)); }

// The inode has no link count or times, so every node reports one link and time 0.
FileStatus status_of(const cramfs_inode& i) {
  FileStatus st;
  st.st_mode = i.mode;
  st.st_uid = i.uid;
  st.st_gid = i.gid;
  st.st_nlink = 1;
  st.st_size = i.size;
  st.st_atime_ = st.st_mtime_ = st.st_ctime_ = 0;
  return st;
}

// Reads the block-pointer table of a file or link; 0 or -5 with its message.
int read_pointers(const cramfs_data* d, const cramfs_inode& i, std::vector<std::uint32_t>* ptrs) {
  // The 24-bit size bounds this table: 16777215 bytes make 4096 pointers, or 16 KiB.
  std::uint32_t n = block_count(i.size);
  std::vector<std::uint8_t> raw(static_cast<std::size_t>(n) * 4);
  ReadResult r = read_at(d, static_cast<std::uint64_t>(i.offset) * 4, raw.data(), raw.size());
  if (r == ReadResult::seek_failed) {
    report_seek("read_block: can`t lseek()");
    return -5;
  }
  if (r == ReadResult::short_read) {
    console::err("readdir: can`t read full block table, errno %d, message %s\n", errno,
                 std::strerror(errno));
    return -5;
  }
  ptrs->resize(n);
  for (std::uint32_t k = 0; k < n; ++k) (*ptrs)[k] = load_le32(raw.data() + 4 * k);
  return 0;
}

}  // namespace

// p must hold kSuperSize (76) bytes. Fields are loaded by offset, so neither alignment nor the
// host's byte order matters.
cramfs_super decode_super(const std::uint8_t* p) {
  cramfs_super s;
  s.magic = load_le32(p + kOffMagic);
  s.size = load_le32(p + kOffSize);
  s.flags = load_le32(p + kOffFlags);
  s.future = load_le32(p + kOffFuture);
  std::memcpy(s.signature, p + kOffSignature, 16);
  s.fsid.crc = load_le32(p + kOffCrc);
  s.fsid.edition = load_le32(p + kOffEdition);
  s.fsid.blocks = load_le32(p + kOffBlocks);
  s.fsid.files = load_le32(p + kOffFiles);
  std::memcpy(s.name, p + kOffName, 16);
  s.root = decode_inode(p + kOffRoot);
  return s;
}

cramfs_data::~cramfs_data() {
  close_image();
  hash_release(lookup_table);
  hash_release(negative_lookup_table);
  hash_release(entry_table);
}

// The descriptor is owned and closed; setting it to -1 makes a second call harmless. The memory
// image belongs to the caller and is only forgotten.
void cramfs_data::close_image() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  mem = nullptr;
  mem_len = 0;
}

// Lets one object be used for image after image. The old tables are released before contexts is
// cleared, as their values point into it. It reads d's fields first, so d must be a constructed
// object.
int cramfs_data_init(cramfs_data* d) {
  d->close_image();
  hash_release(d->lookup_table);
  hash_release(d->negative_lookup_table);
  hash_release(d->entry_table);
  d->imagefile.clear();
  d->super = cramfs_super{};
  d->root_context = cramfs_inode_context{};
  d->negative_value = &g_negative_marker;
  d->last_node = 0;
  d->error = 0;
  d->total_blocks = d->total_nodes = d->image_length = 0;
  d->fslen_ub = 0;
  d->contexts.clear();
  d->root_entry = nullptr;
  d->buffer.clear();
  d->bytes = nullptr;
  d->bytes_len = 0;
  d->moved.clear();
  d->lookup_table = hash_new(kTableBuckets, nullptr);
  d->negative_lookup_table = hash_new(kTableBuckets, nullptr);
  d->entry_table = hash_new(kTableBuckets, nullptr);
  return 0;
}

namespace {

Status check_image(cramfs_data* d);

}  // namespace

Status cramfs_real_init(cramfs_data* d, const char* filename) {
  // The file is opened before d is reset, so a failed open leaves an image loaded earlier usable
  // and changes only d->error.
  int fd = filename ? ::open(filename, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) {
    console::err("open image file: %s\n", std::strerror(errno));
    d->error = 22;
    return Status::failed();
  }
  cramfs_data_init(d);
  // Stored after the reset, because close_image inside it sets fd to -1.
  d->fd = fd;
  return check_image(d);
}

// The bytes are borrowed and must outlive every read made through d.
Status cramfs_real_init_memory(cramfs_data* d, const std::uint8_t* data, std::size_t len) {
  cramfs_data_init(d);
  static const std::uint8_t kNone = 0;  // no bytes: every read falls short, as of a file
  d->mem = data ? data : &kNone;
  d->mem_len = data ? len : 0;
  return check_image(d);
}

namespace {

// Checks the superblock and makes the root known. A failed read, a bad root offset or a failed
// table insert gives a Status that is not ok. A wrong magic, unsupported flags or a root that is
// no directory set d->error to 22 and go on, so callers need to look at d->error as well as the
// Status.
Status check_image(cramfs_data* d) {
  std::uint8_t raw[kSuperSize];
  if (read_at(d, 0, raw, sizeof raw) != ReadResult::ok) {
    console::out("error:%s\n", std::strerror(errno));
    d->error = 5;
    return Status::failed();
  }
  d->super = decode_super(raw);
  if (d->super.magic != kMagic) {
    // Second try behind the pad. Only the superblock moves: data offsets are still counted from
    // the start of the image.
    if (read_at(d, kPadOffset, raw, sizeof raw) != ReadResult::ok) {
      d->error = 5;
      return Status::failed();
    }
    d->super = decode_super(raw);
    if (d->super.magic != kMagic) {
      console::err("wrong magic! is it really cramfs image file?\n");
      d->error = 22;
    }
  }
  if (d->super.flags & ~kSupportedFlags) {
    console::err("unsupported filesystem features, sorry :-(\n");
    d->error = 22;
  }
  if (!is_dir(d->super.root.mode)) {
    console::err("init: root is not a directory\n");
    d->error = 22;
  }
  // Offsets are stored in 4-byte units, so 19 means byte 76 and 147 means byte 588, the two places
  // accepted without the shifted-root flag. Offset 0 only warns.
  unsigned long root_offset = static_cast<unsigned long>(d->super.root.offset) * 4;
  if (root_offset == 0) {
    console::err("warning: empty filesystem\n");
  } else if (!(d->super.flags & kFlagShiftedRootOffset) && root_offset != kSuperSize &&
             root_offset != kSuperSize + kPadOffset) {
    console::err("init: bad root offset %lu\n", root_offset);
    return Status::fatal(22);
  }
  d->root_context.ino = 1;
  d->root_context.inode = d->super.root;
  d->last_node = 2;
  // Each path walk starts from this entry: cramfs_real_readdir looks up "/" before it can list
  // anything. The root has number 1 and listed nodes count from 2.
  if (hash_add(d->lookup_table, "/", &d->root_context) != 0) return Status::failed();
  return Status::ok();
}

}  // namespace

// Finds a node through the table of known paths, then the table of missing ones, and only then by
// listing directories. It and cramfs_real_readdir call each other: listing a parent needs the
// parent's own node. That ends because each parent is a shorter path and "/" is already in the
// table.
cramfs_inode_context* cramfs_lookup(cramfs_data* d, const char* path) {
  // Only absolute paths are walked: a relative one would list itself as its own parent.
  if (!path || path[0] != '/' || !d->lookup_table) return nullptr;
  if (auto* c = static_cast<cramfs_inode_context*>(hash_get(d->lookup_table, path))) return c;
  if (hash_get(d->negative_lookup_table, path)) return nullptr;

  std::string p(path);
  // Walk the prefixes /a, /a/b, ... and list the parent of each one not yet known.
  std::size_t pos = 0;
  while (pos < p.size()) {
    // For "/a/b" the prefixes are "/a" and "/a/b", so "/" is listed first and then "/a". Prefixes
    // already known cost no listing.
    std::size_t next = p.find('/', pos + 1);
    if (next == std::string::npos) next = p.size();
    std::string prefix = p.substr(0, next);
    if (!prefix.empty() && prefix != "/" && !hash_get(d->lookup_table, prefix.c_str())) {
      std::size_t cut = prefix.rfind('/');
      std::string parent = cut == 0 ? std::string("/") : prefix.substr(0, cut);
      // Called without a filler, for its side effect of entering every child in lookup_table.
      int r = cramfs_real_readdir(d, parent.c_str(), nullptr, nullptr);
      // If "/a" does not exist, looking up "/a/b" ends here, when listing "/a" gives -ENOENT.
      if (r != 0) {
        console::err("lookup: error %d from readdir: %s\n", r, std::strerror(r < 0 ? -r : r));
        return nullptr;
      }
    }
    pos = next;
  }
  if (auto* c = static_cast<cramfs_inode_context*>(hash_get(d->lookup_table, path))) return c;
  // Reached only when every parent could be listed, so a read error is not remembered as a missing
  // path.
  hash_add(d->negative_lookup_table, path, d->negative_value);
  return nullptr;
}

namespace {

// The node at `path`, or null after "<who>: know nothing about <path>".
cramfs_inode_context* lookup_or_say(cramfs_data* d, const char* path, const char* who) {
  cramfs_inode_context* c = cramfs_lookup(d, path);
  if (!c) console::err("%s: know nothing about %s\n", who, path ? path : "");
  return c;
}

}  // namespace

int cramfs_real_getattr(cramfs_data* d, const char* path, FileStatus* st) {
  cramfs_inode_context* c = lookup_or_say(d, path, "getattr");
  if (!c) return -ENOENT;
  // st may be null when the caller only asks whether the path exists.
  if (st) *st = status_of(c->inode);
  return 0;
}

// Checks that the path is a regular file. No handle is made and nothing is held, since reads take
// the path again.
int cramfs_real_open(cramfs_data* d, const char* path) {
  cramfs_inode_context* c = lookup_or_say(d, path, "read");
  if (!c) return -ENOENT;
  if (!is_reg(c->inode.mode)) {
    console::err("read: %s not a file\n", path);
    return -EINVAL;
  }
  return 0;
}

int cramfs_real_opendir(cramfs_data* d, const char* path) {
  cramfs_inode_context* c = lookup_or_say(d, path, "opendir");
  if (!c) return -ENOENT;
  if (!is_dir(c->inode.mode)) {
    console::err("opendir: %s not a dir\n", path);
    return -ENOTDIR;
  }
  return 0;
}

// Serves two purposes: it reports entries to filler, when there is one, and enters each child in
// lookup_table for cramfs_lookup. A non-zero value from filler stops the listing and is returned
// as it is.
int cramfs_real_readdir(cramfs_data* d, const char* path, void* data, cramfs_dir_fill_t filler) {
  if (!path || !*path) {
    console::err("readdir: attempt to read empty path name\n");
    return -EINVAL;
  }
  cramfs_inode_context* c = lookup_or_say(d, path, "readdir");
  if (!c) return -ENOENT;
  if (!is_dir(c->inode.mode)) {
    console::err("readdir: %s not a dir\n", path);
    return -ENOTDIR;
  }
  const cramfs_inode dir = c->inode;
  if (filler) {
    // The image stores no entries for these two, so they are supplied here with no status.
    if (int r = filler(data, ".", nullptr, 0)) return r;
    if (int r = filler(data, "..", nullptr, 0)) return r;
  }
  std::string base(path);
  if (base != "/") base += '/';
  std::uint64_t at = static_cast<std::uint64_t>(dir.offset) * 4;
  std::uint64_t consumed = 0;
  while (consumed < dir.size) {
    std::uint8_t raw[kInodeSize];
    ReadResult r = read_at(d, at, raw, sizeof raw);
    if (r == ReadResult::seek_failed) {
      report_seek("readdir: can`t lseek()");
      return -5;
    }
    if (r == ReadResult::short_read) {
      console::err("readdir: can`t read full inode, errno %d, message %s\n", errno,
                   std::strerror(errno));
      return -5;
    }
    cramfs_inode child = decode_inode(raw);
    // The 6-bit length gives at most 63 * 4 = 252 bytes, so the terminator always has room.
    char name[kMaxNameLen + 1] = {};
    std::size_t namelen = static_cast<std::size_t>(child.namelen) * 4;
    if (namelen > 0 && read_at(d, at + kInodeSize, name, namelen) != ReadResult::ok) {
      console::err("readdir: can`t read full direntry, errno %d, message %s\n", errno,
                   std::strerror(errno));
      return -5;
    }
    name[namelen] = '\0';
    // Entries follow one another without gaps: a length field of 2 means 8 name bytes, and the
    // next inode lies 20 bytes on.
    std::uint64_t step = kInodeSize + namelen;
    consumed += step;
    at += step;
    // An empty name ends the listing but is not an error to the caller. Entries before it stay
    // known, and listing_cut records that the rest was not read.
    if (name[0] == '\0') {
      console::err("readdir: empty size name found! namelen %d, dsize %d, ioff %d\n",
                   static_cast<int>(child.namelen),
                   static_cast<int>(static_cast<std::int64_t>(dir.size) -
                                    static_cast<std::int64_t>(consumed)),
                   static_cast<int>(at));
      d->listing_cut = true;
      return 0;
    }
    std::string full = base + name;
    // Listing a directory again keeps the first context, so node numbers and pointers handed out
    // earlier stay valid. For a name that occurs twice, the first entry wins.
    if (!hash_get(d->lookup_table, full.c_str())) {
      // The table keeps the address of the new element, so contexts must be a container that does
      // not move its elements when it grows.
      d->contexts.push_back(cramfs_inode_context{d->last_node++, child});
      hash_add(d->lookup_table, full.c_str(), &d->contexts.back());
    }
    if (filler) {
      FileStatus st = status_of(child);
      if (int fr = filler(data, name, &st, 0)) return fr;
    }
  }
  return 0;
}

// On entry *destlen is the room at dest, and after the zlib call the bytes produced. A failed read
// returns -5 and leaves it unchanged. Otherwise the result is zlib's own code, with Z_OK the only
// success.
int cramfs_read_block(const cramfs_data* d, std::uint64_t offset, std::uint32_t len,
                      std::uint8_t* dest, std::size_t* destlen) {
  std::uint8_t in[kMaxCompressedBlock];
  if (len > sizeof in) return -5;  // defensive: callers check the length first
  ReadResult r = read_at(d, offset, in, len);
  if (r == ReadResult::seek_failed) {
    report_seek("read_block: can`t lseek()");
    return -5;
  }
  if (r == ReadResult::short_read) {
    console::err("readdir: can`t read full block, errno %d, message %s\n", errno,
                 std::strerror(errno));
    return -5;
  }
  uLongf out = static_cast<uLongf>(*destlen);
  // A stream that would inflate past the room given fails here instead of writing beyond it.
  int z = ::uncompress(dest, &out, in, len);
  *destlen = static_cast<std::size_t>(out);
  return z;
}

// The pointer returned refers into d and is valid until d is initialised again. *error is written
// only on failure.
const cramfs_inode_context* cramfs_file_context(cramfs_data* d, const char* path, int* error) {
  const cramfs_inode_context* c = lookup_or_say(d, path, "read");
  if (!c) {
    *error = -ENOENT;
  } else if (!is_reg(c->inode.mode)) {
    console::err("read: %s not a file\n", path);
    *error = -EINVAL;
    c = nullptr;
  }
  return c;
}

int cramfs_real_read(cramfs_data* d, const char* path, std::uint8_t* dest, std::size_t size,
                     std::size_t offset, bool* whole_blocks) {
  // Cleared before the lookup, so a path that can't be read does not leave the caller's old value
  // behind.
  if (whole_blocks) *whole_blocks = false;
  int error = 0;
  const cramfs_inode_context* c = cramfs_file_context(d, path, &error);
  if (!c) return error;
  return cramfs_decode(d, c->inode, path, dest, size, offset, whole_blocks);
}

namespace {

// cramfs_decode; `in_place`: into dest itself, which holds zeros and offset is 0.
int decode(const cramfs_data* d, const cramfs_inode& ino, const char* path, std::uint8_t* dest,
           std::size_t size, std::size_t offset, bool* whole_blocks, bool in_place) {
  // Gives the code below a flag it can set whether or not the caller passed one.
  bool ignored = false;
  bool& whole = whole_blocks ? *whole_blocks : ignored;
  whole = true;  // nothing read is as good as whole blocks
  if (ino.size == 0) return 0;
  whole = false;
  std::vector<std::uint32_t> ptrs;
  if (int r = read_pointers(d, ino, &ptrs)) return r;
  // The first block begins right after the pointer table: a table at byte 400 with two pointers
  // ends at 408.
  const std::uint64_t table_end =
      static_cast<std::uint64_t>(ino.offset) * 4 + static_cast<std::uint64_t>(ptrs.size()) * 4;

  std::size_t first = offset / kBlockSize;
  // Rounded down, so only pages that end within the request are decoded. In a file of 5000 bytes,
  // size 5000 from offset 0 reaches the first page alone, and 8192 reaches both. This also keeps
  // an in-place decode inside dest, as whole pages never add up to more than size.
  std::size_t last = (offset + size) / kBlockSize;
  if (last > ptrs.size()) last = ptrs.size();
  if (first >= last) {
    whole = true;
    return 0;
  }
  std::vector<std::uint8_t> work;
  if (!in_place) work.assign((last - first) * kBlockSize, 0);
  std::uint8_t* into = in_place ? dest : work.data();
  // A failed read delivers nothing: dest is left as it was, zeros when in place.
  auto failed = [&](int code) {
    if (in_place) std::memset(dest, 0, (last - first) * kBlockSize);
    return code;
  };
  std::size_t filled = 0;
  bool aligned = true;
  for (std::size_t i = first; i < last; ++i) {
    // Signed 64-bit values let a pointer that goes backwards show as a negative length, which the
    // next test refuses before the cast to unsigned.
    std::int64_t start = i == 0 ? static_cast<std::int64_t>(table_end) : ptrs[i - 1];
    std::int64_t end = ptrs[i];
    std::int64_t len = end - start;
    if (len > static_cast<std::int64_t>(kMaxCompressedBlock) || len < 0) {
      console::err(
          "read: block size bigger than PAGE_CACHE_SIZE * 2 while reading block %i from %s, "
          "bsize %i, foffset %i, block %i, boffset %i\n",
          static_cast<int>(i), path, static_cast<int>(len), static_cast<int>(table_end),
          static_cast<int>(end), static_cast<int>(start));
      return failed(-5);
    }
    if (len == 0) {
      filled += kBlockSize;  // a hole: the buffer is already zero
      continue;
    }
    // Set again for every block, because the call replaces it with the count produced.
    std::size_t out = kBlockSize;
    int z = cramfs_read_block(d, static_cast<std::uint64_t>(start), static_cast<std::uint32_t>(len),
                              into + filled, &out);
    if (z != Z_OK) {
      console::err("read: read block error %i: %s\n", z, zError(z));
      return failed(-z);
    }
    // Blocks are packed one after another, so a short one shifts all that follow: if the first
    // gives 4000 bytes, the second starts at 4000 and not 4096. Only the last block decoded may be
    // short without clearing the flag.
    if (out < kBlockSize && i + 1 < last) aligned = false;
    filled += out;
  }
  whole = aligned;
  // Decoding starts on a page boundary. Offset 5000 starts with block 1, and the first 904 bytes
  // of it are skipped.
  std::size_t skip = offset % kBlockSize;
  if (skip >= filled) return 0;
  std::size_t n = std::min(size, filled - skip);
  if (!in_place) std::memcpy(dest, work.data() + skip, n);
  return static_cast<int>(n);
}

}  // namespace

int cramfs_decode(const cramfs_data* d, const cramfs_inode& ino, const char* path,
                  std::uint8_t* dest, std::size_t size, std::size_t offset, bool* whole_blocks) {
  return decode(d, ino, path, dest, size, offset, whole_blocks, false);
}

// Saves the work buffer and the copy. dest must already hold zeros, because holes are skipped and
// not written.
int cramfs_decode_whole(const cramfs_data* d, const cramfs_inode& ino, const char* path,
                        std::uint8_t* dest, std::size_t size, bool* whole_blocks) {
  return decode(d, ino, path, dest, size, 0, whole_blocks, true);
}

// Returns 0 and not a length; the target is cut to fit dest and always terminated unless destsize
// is 0.
int cramfs_real_readlink(cramfs_data* d, const char* path, char* dest, std::size_t destsize) {
  cramfs_inode_context* c = lookup_or_say(d, path, "readlink");
  if (!c) return -ENOENT;
  if (!is_link(c->inode.mode)) {
    console::err("readlink: %s not a link\n", path);
    return -EINVAL;
  }
  const cramfs_inode ino = c->inode;
  std::vector<std::uint8_t> target;
  if (ino.size > 0) {
    std::vector<std::uint32_t> ptrs;
    if (int r = read_pointers(d, ino, &ptrs)) return r;
    const std::uint64_t table_end =
        static_cast<std::uint64_t>(ino.offset) * 4 + static_cast<std::uint64_t>(ptrs.size()) * 4;
    // Room for a full page per block, since each may inflate to 4096 bytes wherever filled stands.
    // The zeros are what a hole reads as.
    target.assign(ptrs.size() * kBlockSize, 0);
    std::size_t filled = 0;
    for (std::size_t i = 0; i < ptrs.size(); ++i) {
      std::int64_t start = i == 0 ? static_cast<std::int64_t>(table_end) : ptrs[i - 1];
      std::int64_t end = ptrs[i];
      std::int64_t len = end - start;
      // Stricter than for files: a link's compressed block may take one page, not two.
      if (len > static_cast<std::int64_t>(kBlockSize) || len < 0) {
        console::err(
            "read: block size bigger than PAGE_CACHE_SIZE while reading block %i from symlink "
            "%s, bsize %i, offset %i, block %i\n",
            static_cast<int>(i), path, static_cast<int>(len), static_cast<int>(start),
            static_cast<int>(end));
        return -5;
      }
      if (len == 0) {
        filled += kBlockSize;
        continue;
      }
      std::size_t out = kBlockSize;
      int z = cramfs_read_block(d, static_cast<std::uint64_t>(start),
                                static_cast<std::uint32_t>(len), target.data() + filled, &out);
      if (z != Z_OK) {
        console::err("readlink: read block error %i: %s\n", z, zError(z));
        return -z;
      }
      filled += out;
    }
    // Drops what lies past the link's size, such as the rest of a page counted for a hole.
    target.resize(std::min<std::size_t>(filled, ino.size));
  }
  // Without room for the terminator nothing is written, and destsize - 1 below would wrap.
  if (destsize == 0) return 0;
  // A target of 10 characters with destsize 5 gives 4 characters and the terminator.
  std::size_t n = std::min(target.size(), destsize - 1);
  if (n) std::memcpy(dest, target.data(), n);
  dest[n] = '\0';
  return 0;
}

}  // namespace romsmith::cramfs
