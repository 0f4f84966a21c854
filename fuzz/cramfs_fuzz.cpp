// cramfs image bytes through the reader and the tree loader; the tree is then listed,
// every file read through its path, and the whole tree dumped into a scratch directory,
// which must then hold plain files and directories only.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "cramfs/tree.h"
#include "fuzz_support.h"

namespace cr = romsmith::cramfs;

namespace {

constexpr std::size_t kMaxInput = 1u << 20;
constexpr std::size_t kReadChunk = 64u << 10;

void read_all(cr::entry* root, cr::entry* dir, std::vector<std::uint8_t>& buf) {
  for (cr::entry* c = dir->child; c; c = c->next) {
    // Every node is the one its path finds: a name a damaged image lists twice is
    // loaded once.
    const cr::entry* found = cr::cramfs_find(root, c->path.c_str());
    if (found != c) __builtin_trap();
    if (found->buf) {
      // The head and the tail: enough to see every bound without copying megabytes.
      const std::size_t have = found->buf->size();
      buf.resize(std::min<std::size_t>(have + 1, kReadChunk));
      for (std::size_t at : {std::size_t{0}, have > 100 ? have - 100 : 0, have + 1}) {
        const int n = cr::cramfs_read(root, c->path.c_str(), buf.data(), buf.size(), at);
        if (n < 0 || static_cast<std::size_t>(n) > have) __builtin_trap();
      }
      (void)cr::cramfs_cat(root, c->path.c_str());
    }
    read_all(root, c, buf);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  romsmith::fuzz::run_to_end([&] {
    auto tree = cr::cramfs_load_memory(data, size);
    if (!tree.ok()) return;
    cr::entry* root = tree->get();
    cr::cramfs_ls(root, 0);
    std::vector<std::uint8_t> buf;
    read_all(root, root, buf);
    cr::cramfs_dump(root, "out");
  });
  romsmith::fuzz::expect_only(cwd.path(), {"out"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  return 0;
}
