// cramfs image bytes through the reader and the tree loader; the tree is then listed,
// every file read through its path, and the whole tree dumped into a scratch directory,
// which must then hold plain files and directories only. A listing's load of the same
// bytes must hand over what the tree reads, file by file, and let go of nothing outside
// them.
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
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

// Each file's content as the sink got it (nullopt: not whole), by path.
std::map<std::string, std::optional<std::vector<std::uint8_t>>> sent_contents(const std::uint8_t* data,
                                                                             std::size_t size, bool* loaded) {
  std::map<std::string, std::optional<std::vector<std::uint8_t>>> sent;
  cr::ContentSink sink;
  sink.take = [&](const cr::entry& file, const std::uint8_t* d, std::size_t n) {
    sent[file.path] = d || n == 0 ? std::optional(std::vector<std::uint8_t>(d, d + n)) : std::nullopt;
  };
  sink.let_go = [&](romsmith::ByteView v) {
    if (v.data < data || v.size > size || static_cast<std::size_t>(v.data - data) > size - v.size)
      __builtin_trap();
  };
  *loaded = cr::cramfs_load_borrowed(data, size, &sink).ok();
  return sent;
}

// A file that reads whole reads as the sink got it.
void expect_sent(cr::entry* dir, std::map<std::string, std::optional<std::vector<std::uint8_t>>>& sent) {
  for (cr::entry* c = dir->child; c; c = c->next) {
    if (cr::is_reg(c->mode) && !c->unreadable) {
      std::vector<std::uint8_t> got(c->size);
      if (c->size > 0 && (!c->buf || !c->buf.read(0, got.data(), got.size()))) __builtin_trap();
      if (sent[c->path] != got) __builtin_trap();
    }
    expect_sent(c, sent);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  romsmith::fuzz::run_to_end([&] {
    auto tree = cr::cramfs_load_memory(data, size);
    bool listed = false;
    auto sent = sent_contents(data, size, &listed);
    if (listed != tree.ok()) __builtin_trap();
    if (!tree.ok()) return;
    cr::entry* root = tree->get();
    expect_sent(root, sent);
    cr::cramfs_ls(root, 0);
    std::vector<std::uint8_t> buf;
    read_all(root, root, buf);
    cr::cramfs_dump(root, "out");
  });
  romsmith::fuzz::expect_only(cwd.path(), {"out"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  return 0;
}
