// The store's integer map and checksum.
#include "stb/store/db_hash.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stb/store/crc16.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

// Collects the entries in iteration order and checks the state a finished iterator must have, for
// an empty map too.
std::vector<std::pair<int, std::uint32_t>> walk(map_t* m) {
  std::vector<std::pair<int, std::uint32_t>> seen;
  iterator_t it;
  for (bool more = map_first(m, &it); more; more = map_next(m, &it)) seen.emplace_back(it.key, it.value);
  EXPECT_TRUE(it.end);
  EXPECT_EQ(it.pos, -1);
  return seen;
}

// The CRC-16/GENIBUS check value. That CRC inverts both its start value and its result, so no
// input gives 0 again, and a null pointer is accepted with length 0.
TEST(Crc16, IsGenibus) {
  const std::string check = "123456789";
  EXPECT_EQ(update_crc16(reinterpret_cast<const std::uint8_t*>(check.data()), 9, 0), 0xD64E);
  EXPECT_EQ(update_crc16(nullptr, 0, 0), 0x0000);
  const std::uint8_t one = 0x00;
  EXPECT_EQ(update_crc16(&one, 1, 0), 0x1E0F);
}

TEST(DbHash, IteratesBucketOrderThenNewestFirst) {
  map_t* m = init_hash();
  map_set(m, 1, 10);
  map_set(m, 257, 20);  // same bucket as 1, inserted later: comes first in its chain
  map_set(m, 0, 30);
  map_set(m, -1, 40);  // non-negative remainder: bucket 255
  map_set(m, 1, 11);   // replaces, no new item
  EXPECT_EQ(map_count(m), 4);
  using P = std::pair<int, std::uint32_t>;
  // With 256 buckets 257 % 256 is 1, so 257 and 1 share a chain. Replacing the value of 1 does not
  // move it to the front.
  EXPECT_EQ(walk(m), (std::vector<P>{{0, 30}, {257, 20}, {1, 11}, {-1, 40}}));

  // Starts as true so that the miss has to write false. Key 513 also falls into bucket 1 and is
  // missed in a filled chain.
  bool found = true;
  EXPECT_EQ(map_get(m, 513, &found), 0u);
  EXPECT_FALSE(found);
  EXPECT_EQ(map_get(m, 257, &found), 20u);
  EXPECT_TRUE(found);
  EXPECT_TRUE(map_erase(m, 257));
  EXPECT_FALSE(map_erase(m, 257));
  EXPECT_EQ(map_count(m), 3);
  EXPECT_EQ(walk(m), (std::vector<P>{{0, 30}, {1, 11}, {-1, 40}}));

  // Stepping a finished iterator must leave its key alone.
  iterator_t done;
  done.pos = -1;
  done.key = 99;
  EXPECT_FALSE(map_next(m, &done));
  EXPECT_EQ(done.key, 99);
  map_free(m);
}

TEST(DbHash, EmptyMapHasNoFirst) {
  map_t* m = init_hash();
  iterator_t it;
  // Stale values that map_first has to overwrite even when there is nothing to find.
  it.pos = 3;
  it.end = false;
  EXPECT_FALSE(map_first(m, &it));
  EXPECT_EQ(it.pos, -1);
  EXPECT_TRUE(it.end);
  map_free(m);
  map_free(nullptr);
}

TEST(DbHash, GrowsAtThe1281stKeyAndKeepsEveryEntry) {
  test::CapturedConsole console;
  map_t* m = init_hash();
  // 1280 keys are 5 for each of the 256 buckets; the next one doubles the table.
  for (int k = 0; k < 1280; ++k) map_set(m, k * 7, static_cast<std::uint32_t>(k));
  EXPECT_EQ(console.out(), "");
  map_set(m, 1280 * 7, 1280);
  EXPECT_EQ(console.out(), "expanded table, size 512\n");
  EXPECT_EQ(map_count(m), 1281);
  for (int k = 0; k <= 1280; ++k) {
    bool found = false;
    EXPECT_EQ(map_get(m, k * 7, &found), static_cast<std::uint32_t>(k));
    EXPECT_TRUE(found);
  }
  // Lookups alone would not notice an entry left in two chains after the growth; the walk would.
  EXPECT_EQ(walk(m).size(), 1281u);
  map_free(m);
}

}  // namespace
}  // namespace romsmith::stb
