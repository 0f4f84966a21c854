// Path text helpers: joining host and tree paths, basename and dirname with either
// separator, strndup.
#include "common/paths.h"

#include <gtest/gtest.h>

namespace romsmith {
namespace {

// An empty directory still gets the separator, so the result is "/f" and not a relative "f".
TEST(Paths, CatpathJoinsWithOneSeparator) {
  EXPECT_EQ(catpath("dir", "f"), "dir/f");
  EXPECT_EQ(catpath("dir/", "f"), "dir/f");
  EXPECT_EQ(catpath("dir", "/f"), "dir/f");
  EXPECT_EQ(catpath("", "f"), "/f");
  EXPECT_EQ(catpath("", "/f"), "/f");
}

TEST(Paths, TreeChildKeepsTheNameAsItIs) {
  EXPECT_EQ(tree_child("/", "a"), "/a");
  EXPECT_EQ(tree_child("/a/b", "c"), "/a/b/c");
  EXPECT_EQ(tree_child("", "a"), "/a");
  // Names from an image may hold what a host path would fold away.
  EXPECT_EQ(tree_child("/", "/x"), "//x");
  EXPECT_EQ(tree_child("/d", ""), "/d/");
}

// A trailing separator leaves an empty name, unlike POSIX basename, which would give "dir".
TEST(Paths, BasenameTakesLastComponentOfEitherSeparator) {
  EXPECT_EQ(basename("a/b\\c"), "c");
  EXPECT_EQ(basename("c"), "c");
  EXPECT_EQ(basename("a\\b/c"), "c");
  EXPECT_EQ(basename("dir/"), "");
}

// A trailing separator does not count as a component, so "a/b/" gives "a". Without any separator
// the result is ".", and the root stays "/".
TEST(Paths, DirnameWithBothSeparators) {
  struct Case { const char* path; const char* dir; };
  const Case cases[] = {{"a/b", "a"},       {"a\\b", "a"},   {"file", "."},   {"/x", "/"},
                        {"a/b/c", "a/b"},   {"a//b", "a"},   {"a/b/", "a"},   {"/", "/"},
                        {"", "."},          {"out\\img.bin", "out"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dirname(c.path), c.dir);
  }
}

// The count is an upper limit; a shorter string is taken whole.
TEST(Paths, Strndup) {
  EXPECT_EQ(strndup("abcdef", 3), "abc");
  EXPECT_EQ(strndup("ab", 5), "ab");
}

}  // namespace
}  // namespace romsmith
