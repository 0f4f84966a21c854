// Number syntax of configuration values and the trimming of white space.
#include "common/numbers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace romsmith {
namespace {

TEST(Str2Int, NumberSyntax) {
  struct Case { const char* text; std::uint64_t value; };
  const Case cases[] = {
      {"0x1F", 31},           {"0X", 0},          {"0x", 0},           {"8M", 8388608},
      {"64K", 65536},         {"1G", 1073741824}, {"1T", 1ull << 40},  {"12abc", 12},
      {"0755", 755},          {"-5", 0},          {"", 0},             {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"0x123456789", 0x23456789u},  // held in 32 bits
      {"1K5", 10245},         // digits after a multiplier extend the multiplied value
      {"0x1fzz", 31},         {"5T", 5ull << 40}, {"4294967297T", 1ull << 40},
      {"2k", 2048},           {"3m", 3u << 20},   {"1g", 1u << 30},    {" 5", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(str2int(c.text), c.value);
  }
  EXPECT_EQ(str2int(static_cast<const char*>(nullptr)), 0u);
}

TEST(Trim, RemovesWhiteSpaceAtBothEnds) {
  char a[] = " \t two words\n";
  EXPECT_STREQ(trim(a), "two words");
  char b[] = "   ";
  EXPECT_STREQ(trim(b), "");
  char c[] = "\v\f\rx\r";
  EXPECT_STREQ(trim(c), "x");
  EXPECT_EQ(trim(std::string_view("  a b  ")), "a b");
}

}  // namespace
}  // namespace romsmith
