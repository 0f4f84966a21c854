// Held output: what a thread says while holding stays out of the streams until it is
// replayed, in the order said, and is gone when the hold is dropped unreplayed. Notes:
// standard output until turned off.
#include "common/console.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/test_support.h"

namespace romsmith::console {
namespace {

TEST(HeldOutput, ThreadHoldsItsOwnMessagesUntilReplayed) {
  test::CapturedConsole console;
  Held held;
  std::thread beside([&] {
    HoldOutput hold(held);
    err("first %d\n", 1);
    out("to out\n");
    err("%s\n", std::string(600, 'x').c_str());  // longer than any small buffer
    out_bytes("raw", 3);
  });
  beside.join();
  err("said at once\n");
  EXPECT_EQ(console.err(), "said at once\n");
  EXPECT_EQ(console.out(), "");

  held.replay();
  EXPECT_EQ(console.err(), "said at once\nfirst 1\n" + std::string(600, 'x') + "\n");
  EXPECT_EQ(console.out(), "to out\nraw");
  held.replay();  // replayed once only
  EXPECT_EQ(console.out(), "to out\nraw");

  {
    Held dropped;
    HoldOutput hold(dropped);
    err("never said\n");
  }
  err("after the hold\n");
  EXPECT_EQ(console.err(), "said at once\nfirst 1\n" + std::string(600, 'x') + "\nafter the hold\n");
}

// A thread's held messages replayed by one that holds go into its hold, in their place.
TEST(HeldOutput, ReplayedWhileHoldingIntoTheOuterHold) {
  test::CapturedConsole console;
  Held inner;
  std::thread([&] {
    HoldOutput hold(inner);
    err("inner\n");
  }).join();
  Held outer;
  {
    HoldOutput hold(outer);
    out("before\n");
    inner.replay();
    out("after\n");
  }
  EXPECT_EQ(console.err() + console.out(), "");
  outer.replay();
  EXPECT_EQ(console.out(), "before\nafter\n");
  EXPECT_EQ(console.err(), "inner\n");
}

TEST(Notes, GoToStandardOutputUntilTurnedOff) {
  test::CapturedConsole console;
  note("other %s\n", "link");
  Held held;
  {
    HoldOutput hold(held);
    note("held %d\n", 1);
  }
  set_notes(false);
  note("never said\n");
  err("a warning still\n");
  out("a listing still\n");
  held.replay();  // said while notes were on
  set_notes(true);
  EXPECT_EQ(console.out(), "other link\na listing still\nheld 1\n");
  EXPECT_EQ(console.err(), "a warning still\n");
}

}  // namespace
}  // namespace romsmith::console
