// Copied blocks from hostile images: the first byte picks SquashFS or cramfs, the rest
// is an image. It is read as a base (its blocks indexed by content) and as a loaded
// tree, then its own tree is rebuilt copying blocks both ways (stored blocks of the
// loaded tree, equal blocks of the base); the rebuilt image must load and hold the same
// files, with their bytes, as the tree it was built from.
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cramfs/base.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "fuzz_support.h"
#include "squashfs/tree.h"
#include "squashfs/writer/base.h"
#include "squashfs/writer/pipeline.h"

namespace sq = romsmith::squashfs;
namespace cr = romsmith::cramfs;

namespace {

constexpr std::size_t kMaxInput = 256u << 10;

using Item = std::pair<std::string, std::vector<std::uint8_t>>;  // path, content

std::vector<Item> squashfs_files(const sq::squashfs_entry* root) {
  std::vector<Item> out;
  std::vector<const sq::squashfs_entry*> stack{root};
  while (!stack.empty()) {
    const sq::squashfs_entry* e = stack.back();
    stack.pop_back();
    for (const sq::squashfs_entry* c = e->child; c; c = c->next) stack.push_back(c);
    if (e->cur_inode.type == sq::kTypeFile) out.emplace_back(e->path, e->buf);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Item> cramfs_files(cr::entry* root) {
  std::vector<Item> out;
  std::vector<cr::entry*> stack{root};
  while (!stack.empty()) {
    cr::entry* e = stack.back();
    stack.pop_back();
    for (cr::entry* c = e->child; c; c = c->next) stack.push_back(c);
    if ((e->mode & 0170000) != 0100000) continue;
    std::vector<std::uint8_t> content(e->size);
    if (e->size > 0) cr::cramfs_read(root, e->path.c_str(), content.data(), content.size(), 0);
    out.emplace_back(e->path, std::move(content));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void squashfs_case(const std::vector<std::uint8_t>& image) {
  sq::writer::BaseBlocks base;
  (void)base.add(image);
  auto tree = sq::squashfs_load_memory(romsmith::ByteView(image));
  if (!tree.ok() || !(*tree)->root_entry) return;
  sq::writer::BlockReuse reuse;
  sq::squashfs_reuse_from(**tree, romsmith::ByteView(image), reuse);
  reuse.base = &base;
  auto built = sq::squashfs_build((*tree)->root_entry, &reuse);
  if (!built.ok() || !built->has_value()) return;  // the builder refused the tree
  auto bytes = (*built)->take();
  if (!bytes.ok()) return;
  auto again = sq::squashfs_load_memory(romsmith::ByteView(*bytes));
  if (!again.ok() || !(*again)->root_entry) __builtin_trap();  // our own image must load
  if (squashfs_files((*tree)->root_entry) != squashfs_files((*again)->root_entry)) __builtin_trap();
}

void cramfs_case(const std::vector<std::uint8_t>& image) {
  cr::PageBase base;
  (void)base.add(image);
  auto tree = cr::cramfs_load_borrowed(image.data(), image.size());
  if (!tree.ok()) return;
  auto rebuilt = cr::cramfs_rebuild_tree(tree->get());
  if (!rebuilt.ok()) return;
  (*rebuilt)->image->copy_blocks = true;
  (*rebuilt)->image->base = &base;
  auto bytes = cr::cramfs_mmap(rebuilt->get());
  if (!bytes.ok()) return;
  auto again = cr::cramfs_load_borrowed(bytes->data(), bytes->size());
  if (!again.ok()) __builtin_trap();
  if (cramfs_files(tree->get()) != cramfs_files(again->get())) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  static const bool one_thread = (sq::writer::set_deflator_threads(1), true);
  (void)one_thread;
  if (size < 1 || size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  const std::vector<std::uint8_t> image(data + 1, data + size);
  romsmith::fuzz::run_to_end([&] {
    if (data[0] & 1)
      cramfs_case(image);
    else
      squashfs_case(image);
  });
  romsmith::fuzz::expect_only(cwd.path(), {});
  return 0;
}
