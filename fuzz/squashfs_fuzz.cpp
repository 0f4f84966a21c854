// SquashFS image bytes (version 3 or 4: the corpus decides which is explored) through
// the loader; the tree is then listed, every file read through its path, and the whole
// tree dumped into a scratch directory, which must then hold plain files and
// directories only.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "squashfs/tree.h"

namespace sq = romsmith::squashfs;

namespace {

constexpr std::size_t kMaxInput = 1u << 20;
constexpr std::size_t kReadChunk = 64u << 10;

void read_all(const sq::squashfs_entry* root, const sq::squashfs_entry* dir,
              std::vector<std::uint8_t>& buf) {
  for (const sq::squashfs_entry* c = dir->child; c; c = c->next) {
    // Every node is the one its path finds: a name a damaged image lists twice is
    // loaded once.
    const sq::squashfs_entry* found = sq::squashfs_find(root, c->path.c_str());
    if (found != c) __builtin_trap();
    if (!found->buf.empty()) {
      // The head and the tail: enough to see every bound without copying megabytes.
      const std::size_t have = found->buf.size();
      buf.resize(std::min<std::size_t>(have + 1, kReadChunk));
      for (std::size_t at : {std::size_t{0}, have > 100 ? have - 100 : 0, have + 1}) {
        const std::size_t n = sq::squashfs_read(root, c->path.c_str(), buf.data(), buf.size(),
                                                static_cast<std::uint32_t>(std::min<std::size_t>(at, UINT32_MAX)));
        if (n > have) __builtin_trap();
      }
      (void)sq::squashfs_cat(root, c->path.c_str());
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
    auto image = sq::squashfs_load_memory(romsmith::ByteView(data, size));
    if (!image.ok()) return;
    const sq::squashfs_entry* root = (*image)->root_entry;
    if (!root) return;
    sq::squashfs_ls(root, 0);
    std::vector<std::uint8_t> buf;
    read_all(root, root, buf);
    (void)sq::squashfs_dump(root, "out");
  });
  romsmith::fuzz::expect_only(cwd.path(), {"out"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  return 0;
}
