#include "flash/access.h"
#include <gtest/gtest.h>
namespace romsmith::flash { namespace {
TEST(PartitionPath, SplitsAtFirstSlash) {
  std::string part, file;
  EXPECT_EQ(parse_filename("ROOT//dvb/theme/keymap.xml", &part, &file), 0);
  EXPECT_EQ(part, "ROOT");
  EXPECT_EQ(file, "/dvb/theme/keymap.xml");
  EXPECT_EQ(parse_filename("DATA/sat.db", &part, &file), 0);
  EXPECT_EQ(file, "sat.db");
  EXPECT_EQ(parse_filename("ROOT", &part, &file), -1);
  EXPECT_EQ(parse_filename((std::string(64, 0x41) + "/x").c_str(), &part, &file), -1);
  EXPECT_EQ(parse_filename(("R/" + std::string(256, 0x61)).c_str(), &part, &file), -1);
}
TEST(PartitionPath, SafeComponents) {
  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(safe_component(bad)) << bad;
  for (const char* good : {"ROOT", "...", "a.b", "BIN.x"}) EXPECT_TRUE(safe_component(good)) << good;
}
} }
