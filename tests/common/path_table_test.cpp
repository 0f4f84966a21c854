// The path table: add, get, drop, replace, bucket order, clones and released values.
#include "common/path_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace romsmith {
namespace {

int marker[4];

TEST(PathTable, AddGetDropAndReplace) {
  hash_t* t = hash_new(400, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(hash_add(t, "", &marker[0]), 0);  // the empty key is a key like any other
  EXPECT_EQ(hash_get(t, ""), &marker[0]);
  EXPECT_EQ(hash_add(t, "/bin/sh", &marker[1]), 0);
  EXPECT_EQ(hash_add(t, "/bin/sh", &marker[2]), 0);
  EXPECT_EQ(hash_num_keys(t), 2);
  EXPECT_EQ(hash_get(t, "/bin/sh"), &marker[2]);
  EXPECT_EQ(hash_get(t, "/BIN/sh"), nullptr);  // case-sensitive
  EXPECT_EQ(hash_drop(t, "/missing"), -1);
  EXPECT_EQ(hash_drop(t, "/bin/sh"), 0);
  EXPECT_EQ(hash_drop(t, "/bin/sh"), -1);
  EXPECT_EQ(hash_num_keys(t), 1);
  hash_release(t);
}

TEST(PathTable, BucketRuleAndHighBytes) {
  // h = 'a' ^ ('b' << 8) for "ab"
  EXPECT_EQ(hash_bucket("ab", 1000000), static_cast<std::int32_t>((0x61u ^ (0x62u << 8)) % 1000000));
  EXPECT_EQ(hash_bucket("anything", 1), 0);
  EXPECT_EQ(hash_bucket("", 400), 0);
  // shifts run 0, 8, 16, 24, 0: the fifth byte is xored unshifted
  EXPECT_EQ(hash_bucket("\x01\x00", 7), 1);
  std::int32_t b = hash_bucket("\xff\xfe\xfd\xfc\xfb", 400);
  EXPECT_GE(b, 0);
  EXPECT_LT(b, 400);
}

TEST(PathTable, OneBucketChainsEverything) {
  hash_t* t = hash_new(1, nullptr);
  for (int i = 0; i < 3; ++i) hash_add(t, std::to_string(i).c_str(), &marker[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hash_get(t, std::to_string(i).c_str()), &marker[i]);
  // newest first within a bucket
  hash_iterator_t* it = hash_iter_new(t);
  EXPECT_STREQ(hash_iter_next(it), "2");
  EXPECT_EQ(hash_iter_set_data(it, &marker[3]), 0);
  EXPECT_STREQ(hash_iter_next(it), "1");
  EXPECT_STREQ(hash_iter_next(it), "0");
  EXPECT_EQ(hash_iter_next(it), nullptr);
  EXPECT_EQ(hash_iter_next(it), nullptr);
  EXPECT_EQ(hash_iter_set_data(it, nullptr), -1);
  hash_iter_release(it);
  EXPECT_EQ(hash_get(t, "2"), &marker[3]);
  hash_release(t);
}

TEST(PathTable, IteratesInBucketOrderAndEmptyTable) {
  hash_t* t = hash_new(10, nullptr);
  hash_iterator_t* it = hash_iter_new(t);
  EXPECT_EQ(hash_iter_next(it), nullptr);
  hash_iter_release(it);
  // "\x09" lands in the last bucket of 10
  hash_add(t, "\x09", &marker[0]);
  hash_add(t, "\x13", &marker[1]);  // 19 % 10 == 9
  it = hash_iter_new(t);
  EXPECT_STREQ(hash_iter_next(it), "\x13");
  EXPECT_STREQ(hash_iter_next(it), "\x09");
  EXPECT_EQ(hash_iter_next(it), nullptr);
  hash_iter_release(it);
  hash_release(t);
}

int freed = 0;
void count_free(void*) { ++freed; }

TEST(PathTable, CloneAndReleaseCountReferencesAndFreeValues) {
  hash_t* t = hash_new(4, count_free);
  hash_add(t, "a", &marker[0]);
  hash_add(t, "a", &marker[1]);  // replacing frees the old value
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(hash_clone(t), t);
  EXPECT_EQ(t->ref, 2u);
  hash_release(t);
  EXPECT_EQ(t->ref, 1u);
  EXPECT_EQ(freed, 1);
  hash_release(t);
  EXPECT_EQ(freed, 2);
}

}  // namespace
}  // namespace romsmith
