// Progress lines: drawn only for a terminal and not when quiet; one task draws at a
// time, so nested work stays silent; finishing completes the line.
#include "common/progress.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace romsmith::progress {
namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void TearDown() override {
    reset_terminal_for_test();
    set_quiet(false);
  }
};

TEST_F(ProgressTest, OneLineOnATerminalWithNestedTasksSilent) {
  set_terminal_for_test(true);
  test::CapturedConsole console;
  {
    Progress outer;
    outer.start("saving", 4);
    Progress inner;
    inner.start("inner work", 10);
    inner.advance(10);
    inner.finish();
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) workers.emplace_back([&] { outer.advance(1); });
    for (std::thread& t : workers) t.join();
  }  // the destructor finishes the line
  const std::string err = console.err();
  EXPECT_EQ(err.rfind("\rsaving   0%", 0), 0u) << err;
  EXPECT_EQ(err.substr(err.size() - 13), "\rsaving 100%\n");
  EXPECT_EQ(err.find("inner"), std::string::npos);
  EXPECT_EQ(console.out(), "");

  // Once the first task is done, the next one draws again; a count without a total.
  test::CapturedConsole again;
  Progress count;
  count.start("files", 0);
  count.advance(3);
  count.finish();
  count.finish();  // twice is harmless
  EXPECT_EQ(again.err().substr(again.err().size() - 9), "\rfiles 3\n");
}

TEST_F(ProgressTest, NothingWhenNotATerminalOrQuiet) {
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet);
    set_terminal_for_test(quiet);  // quiet on a terminal, or loud on a file
    set_quiet(quiet);
    test::CapturedConsole console;
    Progress p;
    p.start("saving", 2);
    p.advance(2);
    p.finish();
    EXPECT_EQ(console.err(), "");
  }
}

}  // namespace
}  // namespace romsmith::progress
