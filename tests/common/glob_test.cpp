// Exclusion wildcards: one component per '*', whole components per "**", sets.
#include <gtest/gtest.h>

#include "common/glob.h"

namespace romsmith {
namespace {

// A table of pattern, path and expected answer, then two patterns built to make a naive matcher
// try a huge number of splits.
TEST(Glob, MatchesAsShellGlobsWithDoubleStarsAcrossComponents) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"a.o", "a.o", true},           {"a.o", "sub/a.o", false},        {"*.o", "a.o", true},
      {"*.o", "sub/a.o", false},      {"*", "sub/a.o", false},          {"sub/*", "sub/a.o", true},
      {"**/*.o", "a.o", true},        {"**/*.o", "sub/deep/a.o", true}, {"**/*.o", "sub/deep/a.c", false},
      {"sub/**", "sub/deep/a.o", true}, {"sub/**", "subway/a", false},  {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},    {"a/**/b", "a/xb", false},        {"**", "x/y", true},
      {"?.o", "a.o", true},           {"?.o", "ab.o", false},           {"a?b", "a/b", false},
      {"[ab].o", "b.o", true},        {"[ab].o", "c.o", false},         {"[!ab].o", "c.o", true},
      {"[^ab].o", "a.o", false},      {"[a-c]x", "bx", true},           {"[a-c]x", "dx", false},
      {"[]]", "]", true},             {"[", "[", true},                 {"a[", "a[", true},
      {"\\*", "*", true},             {"\\*", "a", false},              {"/etc/shadow", "etc/shadow", true},
      {"etc", "etc/shadow", false},   {"*/", "a", false},               {"", "", true},
      {"lib*/*.so", "lib64/x.so", true}, {"lib*/*.so", "lib/x/y.so", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " on " << c.path;
  // Backtracking over many stars stays bounded: this would take ages without memory.
  std::string stars;
  // The path holds no 'b', so the answer is no however 40 stars share out 300 characters.
  for (int i = 0; i < 40; ++i) stars += "*a";
  EXPECT_FALSE(glob_match(stars + "b", std::string(300, 'a')));
  EXPECT_FALSE(glob_match("**/" + stars + "b", std::string(300, 'a')));
}

}  // namespace
}  // namespace romsmith
