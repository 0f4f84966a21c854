// Pieces of a byte range and the jobs run over threads: every byte or job exactly once,
// a failing piece seen by the caller.
#include "common/pieces.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <tuple>
#include <vector>

namespace romsmith {
namespace {

// Every byte is in exactly one piece, the pieces in index order back to back, the last
// taking what is left; fewer bytes than pieces give a piece a byte.
TEST(ForPieces, CoverTheRangeOnceInOrder) {
  const struct {
    std::size_t n, asked, pieces;
  } cases[] = {{0, 4, 1}, {1, 4, 1}, {3, 16, 3}, {10, 3, 3}, {1000003, 7, 7}, {64, 1, 1}, {5, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " in " << c.asked);
    std::mutex lock;
    std::set<std::tuple<std::size_t, std::size_t, std::size_t>> seen;
    std::vector<std::atomic<int>> hits(c.n);
    EXPECT_TRUE(for_pieces(c.n, c.asked, [&](std::size_t i, std::size_t at, std::size_t len) {
      for (std::size_t k = at; k < at + len; ++k) ++hits[k];
      std::lock_guard<std::mutex> g(lock);
      seen.insert({i, at, len});
      return true;
    }));
    ASSERT_EQ(seen.size(), c.pieces);
    std::size_t next = 0, index = 0;
    for (const auto& [i, at, len] : seen) {
      EXPECT_EQ(i, index++);
      EXPECT_EQ(at, next);
      next = at + len;
    }
    EXPECT_EQ(next, c.n);
    for (std::size_t k = 0; k < c.n; ++k) ASSERT_EQ(hits[k].load(), 1) << k;
  }
}

// One failing piece fails the whole, whichever thread ran it; the others still run.
TEST(ForPieces, OneFailureFailsTheWhole) {
  for (std::size_t bad : {0u, 3u, 5u}) {
    std::atomic<int> ran{0};
    EXPECT_FALSE(for_pieces(600, 6, [&](std::size_t i, std::size_t, std::size_t) {
      ++ran;
      return i != bad;
    })) << bad;
    EXPECT_EQ(ran.load(), 6);
  }
}

// Running out of memory in any piece, or job, reaches the caller once every other has run.
TEST(OrThrow, AnOutOfMemoryOnAnyThreadIsThrownToTheCaller) {
  for (std::size_t bad : {0u, 4u}) {
    SCOPED_TRACE(bad);
    std::atomic<int> ran{0};
    EXPECT_THROW(for_pieces_or_throw(600, 6, [&](std::size_t i, std::size_t, std::size_t) {
      ++ran;
      if (i == bad) throw std::bad_alloc();
      return true;
    }), std::bad_alloc);
    EXPECT_EQ(ran.load(), 6);
    ran = 0;
    EXPECT_THROW(parallel_for_or_throw(8, [&](std::size_t i) {
      ++ran;
      if (i == bad) throw std::bad_alloc();
    }), std::bad_alloc);
    EXPECT_EQ(ran.load(), 8);
  }
  EXPECT_FALSE(for_pieces_or_throw(600, 6, [](std::size_t i, std::size_t, std::size_t) { return i != 2; }));
}

// Every job runs once, however many threads are allowed; none runs after the return.
TEST(ParallelFor, RunsEveryJobOnce) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{1000}}) {
    for (const unsigned threads : {0u, 1u, 3u, 64u}) {
      SCOPED_TRACE(testing::Message() << n << " jobs on " << threads);
      std::vector<std::atomic<int>> runs(n);
      parallel_for(n, [&](std::size_t i) { ++runs[i]; }, threads);
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(runs[i].load(), 1) << i;
    }
  }
}

TEST(PieceCount, AtLeastTheSmallestPieceEach) {
  EXPECT_EQ(piece_count(0, 100), 1u);
  EXPECT_EQ(piece_count(199, 100), 1u);
  EXPECT_GE(piece_count(200, 100), 1u);
  EXPECT_LE(piece_count(200, 100), 2u);
  EXPECT_LE(piece_count(std::size_t{1} << 40, 1), 16u);
}

}  // namespace
}  // namespace romsmith
