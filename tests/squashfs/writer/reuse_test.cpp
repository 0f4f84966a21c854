// Saving with the coded blocks of unchanged files copied: the same tree as coding every
// block, the same bytes for an image this writer made, and the refreshed blocks after a
// save. Every fixture of both versions.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "common/clock.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "squashfs/writer/base.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/tree.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

struct PinnedClock {
  PinnedClock() { clock::pin(1700000000); }
  ~PinnedClock() { clock::unpin(); }
};

std::vector<std::string> images_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(test::fixture(dir).c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 5 && n.compare(n.size() - 5, 5, ".sqsh") == 0) names.push_back(dir + "/" + n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::unique_ptr<squashfs_data> load(const std::vector<std::uint8_t>& bytes) {
  auto r = squashfs_load_memory(ByteView(bytes));
  return r ? r.take() : nullptr;
}

struct Built {
  std::vector<std::uint8_t> bytes;
  std::uint64_t copied = 0;
};

// The tree's image, copying from `from` (its loaded bytes) when given.
Built build(const squashfs_data& d, const std::vector<std::uint8_t>* from) {
  writer::BlockReuse r;
  if (from) {
    EXPECT_TRUE(squashfs_reuse_from(d, ByteView(*from), r));
  }
  auto image = squashfs_build(d.root_entry, &r);
  EXPECT_TRUE(image.ok() && image->has_value());
  if (!image.ok() || !image->has_value()) return {};
  auto bytes = (*image)->take();
  EXPECT_TRUE(bytes.ok());
  return {bytes.ok() ? bytes.take() : std::vector<std::uint8_t>{}, r.copied};
}

std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(gen() % 16);  // compressible, not sparse
  return v;
}

// The largest file: its blocks are certainly stored.
const squashfs_entry* largest_file(const squashfs_entry* root) {
  const squashfs_entry* best = nullptr;
  std::vector<const squashfs_entry*> pending{root};
  while (!pending.empty()) {
    const squashfs_entry* e = pending.back();
    pending.pop_back();
    for (const squashfs_entry* c = e->child; c; c = c->next) pending.push_back(c);
    if (e->cur_inode.type == kTypeFile && (!best || e->buf.size() > best->buf.size())) best = e;
  }
  return best;
}

class EveryFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryFixture, CopiedBlocksGiveTheTreeAndOurOwnImagesTheirBytes) {
  test::InScratchDir here;
  PinnedClock pinned;
  const std::vector<std::uint8_t> foreign = test::read_bytes(test::fixture(GetParam()));
  std::unique_ptr<squashfs_data> first = load(foreign);
  if (!first) GTEST_SKIP() << "not loadable";
  const std::uint32_t bs = first->version == 4 ? first->super4.block_size : first->super3.block_size;

  // Another tool's image: the copies stand for the same tree as coding everything.
  Built copied = build(*first, &foreign);
  Built coded = build(*first, nullptr);
  EXPECT_EQ(coded.copied, 0u);
  if (largest_file(first->root_entry)) {
    EXPECT_GT(copied.copied, 0u);
  }
  std::unique_ptr<squashfs_data> a = load(copied.bytes);
  std::unique_ptr<squashfs_data> b = load(coded.bytes);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(test::tree_lines(a->root_entry), test::tree_lines(first->root_entry));
  EXPECT_EQ(test::tree_lines(a->root_entry), test::tree_lines(b->root_entry));

  // Our own image, unedited and after edits that keep the fragments as they are (a
  // file of whole blocks added last, one replaced by another of whole blocks): the
  // same bytes, whatever the number of deflators.
  const std::vector<std::uint8_t> ours = coded.bytes;
  for (int edit = 0; edit < 3; ++edit) {
    SCOPED_TRACE(edit);
    std::unique_ptr<squashfs_data> d = load(ours);
    ASSERT_TRUE(d);
    if (edit >= 1) {
      std::vector<std::uint8_t> add = noise(2 * bs, 7);
      ASSERT_TRUE(squashfs_add_buffer(d->root_entry, "/\x7f_added", add.data(), add.size()));
    }
    if (edit == 2) {
      const squashfs_entry* big = largest_file(d->root_entry);
      ASSERT_TRUE(big);
      if (big->buf.size() % bs == 0) {
        std::vector<std::uint8_t> other = noise(big->buf.size(), 9);
        std::string path = big->path;
        ASSERT_TRUE(squashfs_add_buffer(d->root_entry, path.c_str(), other.data(), other.size()));
      }
    }
    Built full = build(*d, nullptr);
    for (int threads : {1, 3}) {
      writer::set_deflator_threads(threads);
      Built reused = build(*d, &ours);
      EXPECT_EQ(reused.bytes, full.bytes);
      if (largest_file(first->root_entry)) {
        EXPECT_GT(reused.copied, 0u);
      }
    }
    writer::set_deflator_threads(0);
  }
}

INSTANTIATE_TEST_SUITE_P(SquashfsReuse, EveryFixture, ::testing::ValuesIn([] {
                           std::vector<std::string> all = images_in("squashfs4");
                           for (std::string& n : images_in("squashfs3")) all.push_back(n);
                           return all;
                         }()),
                         [](const auto& param) {
                           std::string n = param.param;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });

TEST(SquashfsReuse, CopiesOnlyOutOfTheBytesTheTreeWasReadFrom) {
  test::InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"));
  std::unique_ptr<squashfs_data> d = load(bytes);
  ASSERT_TRUE(d);
  writer::BlockReuse r;
  EXPECT_TRUE(squashfs_reuse_from(*d, ByteView(bytes), r));
  std::vector<std::uint8_t> changed = bytes;
  changed[changed.size() / 2] ^= 1;
  EXPECT_FALSE(squashfs_reuse_from(*d, ByteView(changed), r));
  EXPECT_EQ(r.image.data, nullptr);
  changed = bytes;
  changed.push_back(0);
  EXPECT_FALSE(squashfs_reuse_from(*d, ByteView(changed), r));
}

// A fragment block is copied only when it holds exactly the unchanged tails it held:
// the tail of a file since removed must not come along in the copy.
TEST(SquashfsReuse, AFragmentLosingATailIsCodedAgain) {
  test::InScratchDir here;
  PinnedClock pinned;
  std::vector<std::uint8_t> foreign = test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"));
  std::unique_ptr<squashfs_data> first = load(foreign);
  ASSERT_TRUE(first);
  // Three small files named to come last: their tails end the last fragment. Without
  // the last one the others keep their offsets, no later tail moves in, and only the
  // block's length tells the stored block from the new.
  for (char k : {'1', '2', '3'}) {
    std::vector<std::uint8_t> small = noise(100, static_cast<unsigned>(k));
    const std::string path = std::string("/~~") + k;
    ASSERT_TRUE(squashfs_add_buffer(first->root_entry, path.c_str(), small.data(), small.size()));
  }
  const std::vector<std::uint8_t> ours = build(*first, nullptr).bytes;
  std::unique_ptr<squashfs_data> d = load(ours);
  ASSERT_TRUE(d);
  const squashfs_entry* victim = squashfs_find(d->root_entry, "/~~3");
  ASSERT_TRUE(victim && victim->stored && victim->stored->frag_offset > 0);
  ASSERT_EQ(victim->stored->fragment + 1, static_cast<std::int64_t>(d->stored_fragments.size()));
  const std::string gone = victim->path;
  ASSERT_EQ(squashfs_rm(d->root_entry, gone.c_str()), 0);
  Built reused = build(*d, &ours);
  EXPECT_EQ(reused.bytes, build(*d, nullptr).bytes);
  std::unique_ptr<squashfs_data> back = load(reused.bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(squashfs_find(back->root_entry, gone.c_str()), nullptr);
  EXPECT_EQ(test::tree_lines(back->root_entry), test::tree_lines(d->root_entry));
}

// Saving refreshes the tree's stored blocks: the next save copies out of the new bytes.
TEST(SquashfsReuse, ASaveLeavesTheTreeCopyingFromTheNewImage) {
  test::InScratchDir here;
  PinnedClock pinned;
  std::vector<std::uint8_t> image = test::read_bytes(test::fixture("squashfs4/v4_nofrag.sqsh"));
  partition_info info{};
  info.used_size = static_cast<std::uint32_t>(image.size());
  info.partition_size = static_cast<std::uint32_t>(image.size() + (1 << 20));
  info.file_system_type = flash::kFsSquashfs;
  partition_data p;
  p.info = &info;
  p.buf = image;
  p.buf->resize(info.partition_size, 0xFF);
  const flash::FsOps& ops = flash::squashfs_ops();
  ASSERT_TRUE(ops.load(p).is_ok());
  auto* d = p.fs.get<squashfs_data>();
  const std::uint8_t text[] = "added";
  ASSERT_EQ(ops.write(p, "/added.txt", text, sizeof text, nullptr), 1);
  bool replaced = false;
  ASSERT_TRUE(ops.rebuild_in_place(p, true, &replaced).is_ok());
  ASSERT_TRUE(replaced);
  const std::vector<std::uint8_t> now(p.data(), p.data() + flash::used_bytes(p));
  Built again = build(*d, &now);
  EXPECT_GT(again.copied, 0u);
  EXPECT_EQ(again.bytes, now);
  ASSERT_NE(squashfs_find(d->root_entry, "/added.txt"), nullptr);
  EXPECT_TRUE(squashfs_find(d->root_entry, "/added.txt")->stored.has_value());
}

// A base image: blocks of equal content, coded the same way, are copied out of it; its
// tree need not be the one built.
TEST(SquashfsReuse, ABaseImageGivesItsBlocksOfEqualContent) {
  test::InScratchDir here;
  PinnedClock pinned;
  std::vector<std::uint8_t> foreign = test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"));
  std::unique_ptr<squashfs_data> d = load(foreign);
  ASSERT_TRUE(d);
  const std::vector<std::uint8_t> plain = build(*d, nullptr).bytes;
  writer::BaseBlocks base;
  ASSERT_TRUE(base.add(plain).is_ok());
  EXPECT_FALSE(base.add({1, 2, 3}).is_ok());
  EXPECT_EQ(base.images(), 1u);
  // Another tree: one file more, and none of the loaded nodes' stored blocks in use.
  std::vector<std::uint8_t> add = noise(300000, 3);
  ASSERT_TRUE(squashfs_add_buffer(d->root_entry, "/~added", add.data(), add.size()));
  writer::BlockReuse r;
  r.base = &base;
  auto image = squashfs_build(d->root_entry, &r);
  ASSERT_TRUE(image.ok() && image->has_value());
  auto bytes = (*image)->take();
  ASSERT_TRUE(bytes.ok());
  EXPECT_GT(r.copied, 0u);
  EXPECT_FALSE(r.base_unusable);
  EXPECT_EQ(*bytes, build(*d, nullptr).bytes);
}

}  // namespace
}  // namespace romsmith::squashfs
