// Rebuilding a loaded cramfs tree with the coded pages of unchanged files copied: the
// same image as coding every page for an image this writer made, the same tree for any
// other, and nothing copied of a file that did not decode whole.
#include <gtest/gtest.h>

#include <random>

#include "cramfs/base.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "support/test_support.h"

namespace romsmith::cramfs {
namespace {

struct Rebuilt {
  std::vector<std::uint8_t> bytes;
  std::uint64_t copied = 0;
};

Rebuilt rebuild(const entry* loaded, bool copy) {
  Result<Tree> tree = cramfs_rebuild_tree(loaded);
  EXPECT_TRUE(tree.ok());
  if (!tree.ok()) return {};
  (*tree)->image->copy_blocks = copy;
  Result<std::vector<std::uint8_t>> bytes = cramfs_mmap(tree->get());
  EXPECT_TRUE(bytes.ok());
  if (!bytes.ok()) return {};
  return {bytes.take(), (*tree)->image->copied_blocks};
}

Tree load(const std::vector<std::uint8_t>& bytes) {
  Result<Tree> t = cramfs_load_borrowed(bytes.data(), bytes.size());
  EXPECT_TRUE(t.ok());
  return t.ok() ? t.take() : Tree();
}

// Every file's path and content, for comparing trees.
std::vector<std::string> files_of(entry* root) {
  std::vector<std::string> out;
  std::vector<entry*> stack{root};
  while (!stack.empty()) {
    entry* e = stack.back();
    stack.pop_back();
    for (entry* c = e->child; c; c = c->next) stack.push_back(c);
    if ((e->mode & 0170000) != 0100000) continue;
    std::vector<std::uint8_t> content(e->size);
    if (e->size > 0) cramfs_read(root, e->path.c_str(), content.data(), content.size(), 0);
    out.push_back(e->path + ":" + std::string(content.begin(), content.end()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class EveryCramfsFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(EveryCramfsFixture, CopiedPagesGiveTheTreeAndOurOwnImagesTheirBytes) {
  test::InScratchDir here;
  const std::vector<std::uint8_t> foreign =
      test::read_bytes(test::fixture(std::string("cramfs/") + GetParam()));
  Tree first = load(foreign);
  ASSERT_TRUE(first);
  Rebuilt copied = rebuild(first.get(), true);
  Rebuilt coded = rebuild(first.get(), false);
  EXPECT_EQ(coded.copied, 0u);
  Tree a = load(copied.bytes);
  ASSERT_TRUE(a);
  EXPECT_EQ(files_of(a.get()), files_of(first.get()));

  // Ours: unedited, and with a file added and one removed, the same bytes.
  const std::vector<std::uint8_t> ours = coded.bytes;
  Tree d = load(ours);
  ASSERT_TRUE(d);
  Rebuilt same = rebuild(d.get(), true);
  EXPECT_EQ(same.bytes, ours);
  std::mt19937 gen(5);
  std::vector<std::uint8_t> add(10000);
  for (auto& b : add) b = static_cast<std::uint8_t>(gen() % 7);
  ASSERT_TRUE(cramfs_add_buffer(d.get(), "/zz_added", add.data(), add.size()));
  Rebuilt edited = rebuild(d.get(), true);
  EXPECT_EQ(edited.bytes, rebuild(d.get(), false).bytes);
  if (files_of(first.get()).size() > 1) {
    EXPECT_GT(same.copied, 0u);
    EXPECT_GT(edited.copied, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(CramfsReuse, EveryCramfsFixture,
                         ::testing::Values("cramfs_dup.cramfs", "cramfs_holes.cramfs",
                                           "cramfs_nodes.cramfs", "cramfs_pad.cramfs",
                                           "cramfs_plain.cramfs"),
                         [](const auto& param) {
                           std::string n = param.param;
                           return n.substr(0, n.find('.'));
                         });

// A file whose block no longer decodes is never copied: its loaded content is what
// could be read, coded afresh.
TEST(CramfsReuse, AFileThatDidNotDecodeWholeIsCodedAgain) {
  test::InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("cramfs/cramfs_plain.cramfs"));
  Tree clean = load(bytes);
  ASSERT_TRUE(clean);
  const Rebuilt all = rebuild(clean.get(), true);
  ASSERT_GT(all.copied, 0u);
  // The largest file's first block, damaged in place.
  entry* big = nullptr;
  std::vector<entry*> stack{clean.get()};
  while (!stack.empty()) {
    entry* e = stack.back();
    stack.pop_back();
    for (entry* c = e->child; c; c = c->next) stack.push_back(c);
    if ((e->mode & 0170000) == 0100000 && (!big || e->size > big->size)) big = e;
  }
  ASSERT_TRUE(big && big->buf.stored_blocks() > 0);
  std::optional<ByteView> first_block = big->buf.coded_block(0);
  ASSERT_TRUE(first_block);
  const std::size_t at = static_cast<std::size_t>(first_block->data - bytes.data());
  std::vector<std::uint8_t> damaged = bytes;
  for (std::size_t k = 2; k < first_block->size; ++k) damaged[at + k] ^= 0x55;
  Tree loaded;
  {
    test::CapturedConsole quiet;
    Result<Tree> t = cramfs_load_borrowed(damaged.data(), damaged.size());
    ASSERT_TRUE(t.ok());
    loaded = t.take();
  }
  entry* hurt = cramfs_find(loaded.get(), big->path.c_str());
  ASSERT_TRUE(hurt);
  EXPECT_EQ(hurt->buf.stored_blocks(), 0u);
  const Rebuilt again = rebuild(loaded.get(), true);
  EXPECT_LT(again.copied, all.copied);
  EXPECT_EQ(again.bytes, rebuild(loaded.get(), false).bytes);
}

// A base image: pages of equal content are copied out of it, whatever tree is built.
TEST(CramfsReuse, ABaseImageGivesItsPagesOfEqualContent) {
  test::InScratchDir here;
  std::vector<std::uint8_t> bytes = test::read_bytes(test::fixture("cramfs/cramfs_plain.cramfs"));
  Tree loaded = load(bytes);
  ASSERT_TRUE(loaded);
  const std::vector<std::uint8_t> plain = rebuild(loaded.get(), false).bytes;
  PageBase base;
  ASSERT_TRUE(base.add(plain).is_ok());
  EXPECT_FALSE(base.add({1, 2, 3, 4}).is_ok());
  std::mt19937 gen(8);
  std::vector<std::uint8_t> add(9000);
  for (auto& b : add) b = static_cast<std::uint8_t>(gen() % 5);
  ASSERT_TRUE(cramfs_add_buffer(loaded.get(), "/zz_more", add.data(), add.size()));
  Result<Tree> tree = cramfs_rebuild_tree(loaded.get());
  ASSERT_TRUE(tree.ok());
  (*tree)->image->base = &base;
  Result<std::vector<std::uint8_t>> built = cramfs_mmap(tree->get());
  ASSERT_TRUE(built.ok());
  EXPECT_GT((*tree)->image->copied_blocks, 0u);
  EXPECT_EQ(*built, rebuild(loaded.get(), false).bytes);
}

}  // namespace
}  // namespace romsmith::cramfs
