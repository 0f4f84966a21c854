// SquashFS image bytes (version 3 or 4: the corpus decides which is explored) through
// the loader; the tree is then listed, every file read through its path, and the whole
// tree dumped into a scratch directory, which must then hold plain files and
// directories only. A listing's load of the same bytes (contents sent to a sink) must
// give what the tree holds, file by file, and let go of nothing outside them.
#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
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

// Each file's content as the sink got it, by path.
std::map<std::string, std::vector<std::uint8_t>> sent_contents(romsmith::ByteView image, bool* loaded) {
  std::mutex lock;
  std::map<std::string, std::vector<std::uint8_t>> sent;
  sq::ContentSink sink;
  sink.take = [&](const sq::squashfs_entry& file, const std::uint8_t* d, std::size_t n) {
    std::lock_guard<std::mutex> g(lock);
    std::vector<std::uint8_t>& v = sent[file.path];
    v.insert(v.end(), d, d + n);
  };
  sink.let_go = [&](romsmith::ByteView v) {
    if (v.data < image.data || !image.contains(static_cast<std::size_t>(v.data - image.data), v.size))
      __builtin_trap();
  };
  *loaded = sq::squashfs_load_memory(image, &sink).ok();
  return sent;
}

void expect_sent(const sq::squashfs_entry* dir, std::map<std::string, std::vector<std::uint8_t>>& sent) {
  for (const sq::squashfs_entry* c = dir->child; c; c = c->next) {
    if (c->cur_inode.type == sq::kTypeFile && sent[c->path] != c->buf) __builtin_trap();
    expect_sent(c, sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  romsmith::fuzz::run_to_end([&] {
    auto image = sq::squashfs_load_memory(romsmith::ByteView(data, size));
    bool listed = false;
    auto sent = sent_contents(romsmith::ByteView(data, size), &listed);
    if (listed != image.ok()) __builtin_trap();
    if (!image.ok()) return;
    const sq::squashfs_entry* root = (*image)->root_entry;
    if (!root) return;
    expect_sent(root, sent);
    sq::squashfs_ls(root, 0);
    std::vector<std::uint8_t> buf;
    read_all(root, root, buf);
    (void)sq::squashfs_dump(root, "out");
  });
  romsmith::fuzz::expect_only(cwd.path(), {"out"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  return 0;
}
