// SquashFS round trip: an image (either version) is loaded, rebuilt from its tree by the
// image builder, and the rebuilt image loaded again; the two trees must hold the same
// directories, files (with their bytes) and links, with the same extended attributes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/tree.h"

namespace sq = romsmith::squashfs;

namespace {

constexpr std::size_t kMaxInput = 256u << 10;

// path, type, bytes, extended attributes
using Item = std::tuple<std::string, int, std::vector<std::uint8_t>, sq::XattrList>;

void collect(const sq::squashfs_entry* dir, std::vector<Item>& out) {
  for (const sq::squashfs_entry* c = dir->child; c; c = c->next) {
    const int type = c->cur_inode.type;
    if (type == sq::kTypeDir || type == sq::kTypeFile || type == sq::kTypeSymlink)
      out.emplace_back(c->path, type, type == sq::kTypeDir ? std::vector<std::uint8_t>{} : c->buf,
                       c->cur_inode.xattrs ? *c->cur_inode.xattrs : sq::XattrList{});
    collect(c, out);
  }
}

std::vector<Item> items(const sq::squashfs_entry* root) {
  std::vector<Item> out;
  collect(root, out);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  static const bool one_thread = (sq::writer::set_deflator_threads(1), true);
  (void)one_thread;
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  romsmith::fuzz::run_to_end([&] {
    auto first = sq::squashfs_load_memory(romsmith::ByteView(data, size));
    if (!first.ok() || !(*first)->root_entry) return;
    auto rebuilt = sq::squashfs_mmap((*first)->root_entry);
    if (!rebuilt.ok() || !*rebuilt) return;  // the builder refused the tree
    auto again = sq::squashfs_load_memory(romsmith::ByteView(**rebuilt));
    if (!again.ok() || !(*again)->root_entry) __builtin_trap();  // our own image must load
    const std::vector<Item> want = items((*first)->root_entry);
    if (std::getenv("ROMSMITH_FUZZ_VERBOSE"))
      std::fprintf(stderr, "rebuilt %zu bytes, %zu items\n", (*rebuilt)->size(), want.size());
    if (want != items((*again)->root_entry)) __builtin_trap();
  });
  romsmith::fuzz::expect_only(cwd.path(), {});
  return 0;
}
