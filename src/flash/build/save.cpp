// Saving an image: file-system rebuild passes, the table, the plain and zlib-mode
// layouts and the separate table file, all written through files that replace their
// targets only when complete.
#include "flash/build/save.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/checksum.h"
#include "common/console.h"
#include "common/progress.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/finding.h"
#include "flash/fs/ops.h"
#include "flash/image_words.h"
#include "flash/settings.h"
#include "flash/build/zlib_parallel.h"

namespace romsmith::flash {
namespace {

constexpr std::size_t kMaxTablePath = 254;

CompressFn g_compress = nullptr;  // null: the chunked compressor on every core

// Every partition as one zlib stream at level 9, in order.
std::vector<ZlibStream> compress_partitions(const std::vector<ByteView>& inputs,
                                            progress::Progress* bar) {
  if (!g_compress) return zlib_compress_chunked(inputs, 9, 0, bar);
  std::vector<ZlibStream> out(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    unsigned long cap = inputs[i].size + inputs[i].size / 1000 + 13;
    out[i].bytes.resize(cap);
    out[i].rc = g_compress(out[i].bytes.data(), &cap, inputs[i].data, inputs[i].size, 9);
    out[i].bytes.resize(out[i].rc == Z_OK ? cap : 0);
    bar->advance(inputs[i].size);
  }
  return out;
}

// Writes in pieces of 1 MiB: very large single writes are markedly slower on Linux.
bool write_all(std::FILE* fp, const void* data, std::size_t n) {
  constexpr std::size_t kPiece = 1u << 20;
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    std::size_t k = std::min(n, kPiece);
    if (std::fwrite(p, 1, k, fp) != k) return false;
    p += k;
    n -= k;
  }
  return true;
}

std::uint32_t table_size_for(int table_version) {
  if (table_version == 2) return kLayoutV2.size;
  if (table_version == 4) return kLayoutV4.size;
  return kLayoutV1.size;
}

std::uint32_t table_part_num_for(int table_version) {
  if (table_version == 2) return kLayoutV2.part_num;
  if (table_version == 4) return kLayoutV4.part_num;
  return kLayoutV1.part_num;
}

bool is_table(const partition_data& p) {
  return p.info && name_equals(partition_name(*p.info).c_str(), "TABLE");
}

// The bytes of `p` the plain layout writes from its start address.
std::size_t written_size(const partition_data& p) {
  return p.info && p.buf ? std::min<std::size_t>(p.info->total_size, p.buf->size()) : 0;
}

// Each partition with data at its start address, in list order (a later one overwrites
// an earlier where they overlap); uncovered bytes read back as zero.
bool write_plain(::flash* e, std::FILE* fp) {
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || !p.buf) continue;
    std::size_t n = written_size(p);
    if (::fseeko(fp, static_cast<off_t>(p.info->start_addr), SEEK_SET) != 0) return false;
    if (!write_all(fp, p.buf->data(), n)) return false;
  }
  return true;
}

Status print_errno() {
  console::out("error: %s\n", std::strerror(errno));
  return Status::failed();
}

Status rebuild_pass(::flash* e, int type, const SaveOptions& how) {
  const FsOps* ops = fs_ops_for(type);
  if (!ops || !ops->rebuild) return Status::ok();
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || p.info->file_system_type != type || !p.fs) continue;
    // Rebuilt from a damaged partition, the tree would come back under a fresh, passing
    // checksum: such a partition keeps its bytes and checksum unless its files changed.
    if (crc_failed(p)) {
      if (!p.fs_edited) {
        if (p.as_loaded && p.as_loaded->size() == p.buf->size()) *p.buf = *p.as_loaded;
        continue;
      }
      console::err("warning: partition %s failed its CRC-32 check when opened; it is rebuilt "
                   "from what could be read, with its edits\n", partition_name(*p.info).c_str());
    }
    if (ops->rebuild_in_place) {
      bool replaced = false;
      // Blocks of a partition that failed its checksum are not copied: which of them
      // are damaged cannot be told, and the copy would get a fresh, passing checksum.
      ROMSMITH_TRY(ops->rebuild_in_place(p, how.reuse_blocks && !crc_failed(p), &replaced));
      if (!replaced) continue;
    } else {
      auto built = ops->rebuild(p);
      if (!built.ok()) return built.status();
      if (!built->has_value()) continue;  // the builder made nothing: keep the content
      const std::vector<std::uint8_t>& bytes = **built;
      if (partition_update(&p, bytes.data(), bytes.size()) < 0) return Status::failed();
      if (ops->rebuilt) ops->rebuilt(p);
    }
    p.crc32_passed = 1;
    p.fs_edited = false;
    p.as_loaded.reset();
  }
  return Status::ok();
}

}  // namespace

void set_compress_for_test(CompressFn fn) { g_compress = fn; }

Status write_tables(::flash* e) {
  const std::uint32_t size = table_size_for(e->table_version);
  if (e->flash_table.count > table_part_num_for(e->table_version)) {
    console::out("error: %d partitions do not fit a version %d table\n",
                 static_cast<int>(e->flash_table.count), e->table_version);
    return Status::failed();
  }
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!is_table(p)) continue;
    if (!p.buf) p.buf.emplace(size, 0xFF);
    if (p.buf->size() < size) {
      console::out("error: partition %s holds %zu bytes, too few for the %u-byte table\n",
                   partition_name(*p.info).c_str(), p.buf->size(), size);
      return Status::failed();
    }
    if (write_table_for_version(e->table_version, &e->flash_table, p.buf->data(), size) != 0)
      return Status::failed();
  }
  return Status::ok();
}

Status write_flash_zlibmode(::flash* e, std::FILE* fp) {
  console::out("zlibmode is ture, generate bin file in new style.\n");
  if (!write_all(fp, kZlibModeMagic, kZlibModeMagicSize)) return print_errno();
  const std::uint32_t size = table_size_for(e->table_version);
  std::vector<partition_data*> parts;
  std::vector<ByteView> inputs;
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || !p.buf) continue;
    if (is_table(p)) {
      if (p.buf->size() < size) {
        console::out("error: partition %s holds %zu bytes, too few for the %u-byte table\n",
                     partition_name(*p.info).c_str(), p.buf->size(), size);
        return Status::failed();
      }
      if (!write_all(fp, p.buf->data(), size)) return print_errno();
      continue;
    }
    parts.push_back(&p);
    inputs.emplace_back(p.buf->data(),
                        std::min<std::size_t>(p.info->partition_size, p.buf->size()));
  }
  std::uint64_t total = 0;
  for (const ByteView& in : inputs) total += in.size;
  progress::Progress bar;
  bar.start("compressing partitions", total);
  std::vector<ZlibStream> streams = compress_partitions(inputs, &bar);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ZlibStream& z = streams[i];
    if (z.rc != Z_OK) {
      console::out("%s:%d compress error, ret = %d.\n", "write_flash_zlibmode", 1283, z.rc);
      return Status::fatal(1);
    }
    if (z.bytes.size() > 0xFFFFFFFFu) return Status::fatal(1);
    std::uint8_t head[kCompressHeadSize] = {};
    std::string name = partition_name(*parts[i]->info);
    std::memcpy(head + kCompressHeadName, name.data(), name.size());
    store_le32(head + kCompressHeadLength, static_cast<std::uint32_t>(z.bytes.size()));
    if (!write_all(fp, head, sizeof head) || !write_all(fp, z.bytes.data(), z.bytes.size()))
      return print_errno();
    std::vector<std::uint8_t>().swap(z.bytes);
  }
  return Status::ok();
}

namespace {
// The table of an image loaded from a file is written only into its TABLE partitions;
// without one on the loader's grid the saved image would have no table it could find.
// Writing it back where it was found instead would put bytes where the table itself
// says another partition, or no partition, lies: the save is refused.
Status check_table_home(const ::flash* e) {
  if (e->loaded_table_at < 0) return Status::ok();
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    const partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (is_table(p) && p.info->start_addr % kTableGrid == 0) return Status::ok();
  }
  console::err("error: the partition table at 0x%llx lies in no partition named TABLE; a saved "
               "image could not be opened again, nothing written\n",
               static_cast<unsigned long long>(e->loaded_table_at));
  return Status::failed();
}

// The TABLE partition whose table a loader finds in a plain image: the lowest on the grid.
const partition_data* found_table(const ::flash* e) {
  const partition_data* t = nullptr;
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    const partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (is_table(p) && p.buf && p.info->start_addr % kTableGrid == 0 &&
        (!t || p.info->start_addr < t->info->start_addr))
      t = &p;
  }
  return t;
}

// The partition whose bytes a plain save leaves at `at`: the last written there.
const partition_data* writer_at(const ::flash* e, std::uint64_t at) {
  const partition_data* w = nullptr;
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    const partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (p.info && at >= p.info->start_addr && at - p.info->start_addr < written_size(p)) w = &p;
  }
  return w;
}

Status refuse_layout(const char* what) {
  console::err("error: %s; a saved image could not be opened again, nothing written\n", what);
  return Status::failed();
}

// Before anything is written: a plain image opens again only when the table a loader
// looks for on the grid is the one written, whole, at least 1024 bytes long. A damaged
// or hand-made table can have a partition overwrite it, or put a stale table's magic
// before it (a loader takes the first it meets).
Status check_reopens(const ::flash* e) {
  if (e->new_style) return Status::ok();
  const partition_data* table = found_table(e);
  if (!table) return Status::ok();  // no table to find: nothing written can change that
  const std::uint64_t size = table_size_for(e->table_version);
  const std::uint64_t at = table->info->start_addr, end = at + size;
  std::uint64_t file_end = 0;
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    const partition_data& p = e->list[static_cast<std::size_t>(i)];
    const std::uint64_t n = written_size(p);
    if (n == 0) continue;
    const std::uint64_t start = p.info->start_addr;
    file_end = std::max(file_end, start + n);
    if (&p == table) continue;
    // Over the table, its used bytes are lost or the table is: either way a fault.
    const std::uint64_t used = std::min<std::uint64_t>(p.info->used_size, n);
    const bool written_after = &p > table;  // both are elements of e->list
    if ((written_after && start < end && at < start + n) ||
        (!is_table(p) && used && start < end && at < start + used)) {
      const std::string what = partition_name(*p.info) + ": " + image_words::overlaps_table(at);
      return refuse_layout(what.c_str());
    }
    for (std::uint64_t g = (start + kTableGrid - 1) / kTableGrid * kTableGrid;
         g < at && g + 4 <= start + n; g += kTableGrid) {
      const std::uint8_t* here = p.buf->data() + (g - start);
      const std::uint32_t magic = load_be32(here);
      if (magic != kMagicV1 && magic != kMagicV2 && magic != kMagicV4) continue;
      // A copy of the very table written opens the same; any other is taken instead.
      const bool copy = g + size <= start + n && std::memcmp(here, table->buf->data(), size) == 0;
      if (!copy && writer_at(e, g) == &p) {
        const std::string what = partition_name(*p.info) + " holds a partition table's magic at " +
                                 hex(g) + ", before the table at " + hex(at) +
                                 ", which a loader would take instead";
        return refuse_layout(what.c_str());
      }
    }
  }
  if (file_end < kMinImage) {
    const std::string what = std::string("the image would be ") + image_words::kShortFile;
    return refuse_layout(what.c_str());
  }
  return Status::ok();
}

// Reads back the table from the written file and compares it with what was meant: a
// short or failed write under it would otherwise pass unseen. Files that cannot be read
// back (a device or pipe named as the target) are not checked.
Status verify_table(const ::flash* e, std::FILE* fp, const char* filename) {
  const partition_data* table = e->new_style ? nullptr : found_table(e);
  if (!table) return Status::ok();
  struct ::stat st {};
  const int fd = ::fileno(fp);
  if (std::fflush(fp) != 0) return print_errno();
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Status::ok();
  const std::size_t size = table_size_for(e->table_version);
  std::vector<std::uint8_t> back(size);
  const ssize_t got = ::pread(fd, back.data(), size, static_cast<off_t>(table->info->start_addr));
  if (got != static_cast<ssize_t>(size) || std::memcmp(back.data(), table->buf->data(), size) != 0) {
    console::err("error: the partition table read back from %s is not the one written; "
                 "nothing written\n", filename);
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace

Status flash_save(::flash* e, const char* filename, int unchanged_fs, const SaveOptions& how) {
  if (!e || !filename) return Status::failed();
  ROMSMITH_TRY(check_table_home(e));
  if (!unchanged_fs) {
    ROMSMITH_TRY(rebuild_pass(e, kFsCramfs, how));
    ROMSMITH_TRY(rebuild_pass(e, kFsSquashfs, how));
    ROMSMITH_TRY(rebuild_pass(e, kFsMinifs, how));
  }
  ROMSMITH_TRY(write_tables(e));
  ROMSMITH_TRY(check_reopens(e));

  FlashSettings& s = flash_settings();
  std::string name = "table.bin";
  if (s.table_file_name) {
    name = *s.table_file_name;
    s.table_file_name.reset();
  }
  std::string path = s.basedir + "/" + name;
  if (path.size() > kMaxTablePath) {
    console::out("error: table file path %s is longer than %d characters\n", path.c_str(),
                 static_cast<int>(kMaxTablePath));
    return Status::failed();
  }
  // Both files are made before either is put in place: a table file that cannot be
  // written (a directory under its name, a full disk) leaves no image behind either.
  AtomicFile table(path);
  if (!table.ok()) return print_errno();
  const std::uint32_t size = table_size_for(e->table_version);
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!is_table(p) || !p.buf) continue;
    if (!write_all(table.file(), p.buf->data(), std::min<std::size_t>(size, p.buf->size())))
      return print_errno();
  }
  if (std::fflush(table.file()) != 0) return print_errno();
  AtomicFile out(filename);
  if (!out.ok()) return print_errno();
  if (e->new_style) {
    ROMSMITH_TRY(write_flash_zlibmode(e, out.file()));
  } else if (!write_plain(e, out.file())) {
    return print_errno();
  } else {
    ROMSMITH_TRY(verify_table(e, out.file(), filename));
  }
  if (!out.commit()) return print_errno();
  if (!table.commit()) return print_errno();
  if (!unchanged_fs) e->modified = false;
  return Status::ok();
}

Status flash_simple_save(::flash* e, const char* filename) {
  if (!e || !filename) return Status::failed();
  AtomicFile out(filename);
  if (!out.ok()) return print_errno();
  if (!write_plain(e, out.file())) return print_errno();
  if (!out.commit()) return print_errno();
  return Status::ok();
}

Status flash_simple_save_over(::flash* e, const char* filename) {
  if (!e || !filename) return Status::failed();
  host_fs::MappedFile old(filename);
  if (!old.ok()) return Status::failed();  // the mapping message is printed
  AtomicFile out(filename);
  if (!out.ok()) return print_errno();
  std::FILE* fp = out.file();
  if (!write_all(fp, old.data(), old.size())) return print_errno();
  const std::size_t len = old.size();
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || !p.buf || p.info->start_addr >= len) continue;
    std::size_t n = std::min<std::size_t>({p.info->total_size, p.buf->size(),
                                           len - p.info->start_addr});
    if (::fseeko(fp, static_cast<off_t>(p.info->start_addr), SEEK_SET) != 0 ||
        !write_all(fp, p.buf->data(), n))
      return print_errno();
  }
  if (!out.commit()) return print_errno();
  return Status::ok();
}

}  // namespace romsmith::flash
