// Whole image files through the loaders: the table search, the partition cut and,
// in the full load, every partition's file-system reader; then both listings, the
// long and JSON listings, a walk of every tree with its nodes looked up again by
// their paths, and the rows' trees with every file read through open and exported.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "flash/fs/ops.h"
#include "flash/host/tar.h"
#include "flash/image.h"
#include "flash/partition.h"
#include "fuzz_support.h"
#include "shell/listing.h"

namespace fl = romsmith::flash;

namespace {

constexpr std::size_t kMaxInput = 1u << 20;
constexpr int kMaxLookups = 64;  // nodes looked up again per partition

void walk_and_find(partition_data& p) {
  const fl::FsOps* ops = p.info ? fl::fs_ops_for(p.info->file_system_type) : nullptr;
  if (!ops || !ops->walk || !p.fs) return;
  std::vector<std::string> paths;
  if (ops->walk(p, "/", true, [&](const fl::EntryInfo& e) {
        if (e.path.empty() || e.path[0] != '/') __builtin_trap();
        if (paths.size() < kMaxLookups) paths.push_back(e.path);
        return true;
      }) != 1)
    __builtin_trap();  // a loaded file system always has its root
  // A damaged volume may hold names no path can reach (empty, or with '/'): the lookup
  // then finds nothing, which is all it may do.
  for (const std::string& path : paths) {
    int seen = 0;
    const int found = ops->walk(p, path.c_str(), false, [&](const fl::EntryInfo&) { return ++seen, true; });
    if (found != (seen == 1 ? 1 : 0) || seen > 1) __builtin_trap();
  }
  romsmith::shell::print_long_listing(p);
  romsmith::shell::print_partition_json(p);
}

// Every node of the row's tree lies below its parent; every file reads whole or fails.
void read_tree(partition_data& p, const fl::FsOps& ops, const fl::FsNode& n) {
  for (const fl::FsNode& c : n.children) {
    if (c.entry.path.compare(0, n.entry.path.size(), n.entry.path) != 0) __builtin_trap();
    if (c.entry.type == fl::EntryType::file)
      if (std::optional<fl::FileReader> r = ops.open(p, c.entry.path.c_str()))
        (void)r->read_all([](const std::uint8_t*, std::size_t) { return true; });
    read_tree(p, ops, c);
  }
}

void tree_and_export(::flash* img, partition_data& p, const std::string& tar) {
  const fl::FsOps* ops = p.info ? fl::fs_ops_for(p.info->file_system_type) : nullptr;
  if (!ops || !ops->tree || !p.fs) return;
  std::optional<fl::FsNode> root = ops->tree(p);
  if (!root) return;
  read_tree(p, *ops, *root);
  (void)fl::export_partition(img, fl::partition_name(*p.info).c_str(), tar.c_str(), {});
}

#if ROMSMITH_FUZZING
// While fuzzing, inputs whose first table claims more than this in partition buffers are
// skipped: the loader fills them with erased-flash bytes and checksums them, which only
// slows the search down (a replay still runs every input).
constexpr std::uint64_t kMaxClaimed = 16u << 20;

std::uint64_t claimed_bytes(const std::uint8_t* data, std::size_t size) {
  for (std::size_t off = 0; off + 4 <= size; off += 512) {
    partition_table t{};
    int r = -1;
    switch (romsmith::load_be32(data + off)) {
      case fl::kMagicV1: r = fl::flash_table_read(&t, data + off, size - off); break;
      case fl::kMagicV2: r = fl::flash_table_v2_read(&t, data + off, size - off); break;
      case fl::kMagicV4: r = fl::flash_table_v4_read(&t, data + off, size - off); break;
      default: continue;
    }
    if (r != 0) return 0;
    std::uint64_t sum = 0;
    for (int i = 0; i < t.count && i < fl::kMaxPartitions; ++i) sum += t.tables[i].total_size;
    return sum;
  }
  return 0;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
#if ROMSMITH_FUZZING
  if (claimed_bytes(data, size) > kMaxClaimed) return 0;
#endif
  const std::string path = romsmith::fuzz::put_file("image.bin", data, size);
  const std::string listing = romsmith::fuzz::scratch() + "/table.txt";
  const std::string tar = romsmith::fuzz::scratch() + "/tree.tar";
  romsmith::fuzz::FreshCwd cwd;  // the file-system loaders' temporary files
  romsmith::fuzz::run_to_end([&] {
    auto loaded = fl::flash_load_bin(path.c_str());
    if (!loaded) return;
    ::flash* img = loaded->get();
    fl::flash_printf(img);
    fl::flash_table_printf2file(img, listing.c_str());
    romsmith::shell::print_table_json(*img);
    for (int i = 0; i < img->count; ++i) {
      const partition_data& p = img->list[static_cast<std::size_t>(i)];
      if (p.info && fl::flash_get_partition(img, p.info->name) == nullptr)
        __builtin_trap();  // every listed partition is found by its own name
    }
    for (int i = 0; i < img->count; ++i) walk_and_find(img->list[static_cast<std::size_t>(i)]);
    for (int i = 0; i < img->count; ++i) tree_and_export(img, img->list[static_cast<std::size_t>(i)], tar);
  });
  romsmith::fuzz::run_to_end([&] { (void)fl::flash_simple_load_bin(path.c_str()); });
  romsmith::fuzz::expect_only(cwd.path(), {});
  fl::init_table_sect(1);
  return 0;
}
