// Work spread over threads: a long byte range cut into pieces, a thread a piece; or n
// independent jobs taken in turn by a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <new>
#include <thread>
#include <vector>

namespace romsmith {

// The pieces of at least `min_piece` bytes that [0, n) is cut into on this machine: one
// per core, at most 16; 1 when n holds fewer than two.
std::size_t piece_count(std::size_t n, std::size_t min_piece);

// Calls fn(index, offset, length) for `pieces` near-equal pieces of [0, n) (the last
// takes the rest): the first on the calling thread, each other on a thread of its own,
// or on the caller's when no thread can be had. True when every call returned true.
bool for_pieces(std::size_t n, std::size_t pieces,
                const std::function<bool(std::size_t, std::size_t, std::size_t)>& fn);

// for_pieces for work that may run out of memory: a std::bad_alloc of any call counts
// as a false return there, and is thrown again on the calling thread once all returned.
bool for_pieces_or_throw(std::size_t n, std::size_t pieces,
                         const std::function<bool(std::size_t, std::size_t, std::size_t)>& fn);

// Calls fn(i) for every i below n, on up to `max_threads` threads (the calling thread
// included), and returns when all calls have returned. fn must not throw.
template <typename Fn>
void parallel_for(std::size_t n, Fn fn, unsigned max_threads = 8) {
  if (n == 0) return;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  std::size_t threads = std::min<std::size_t>({n, hw, std::max(1u, max_threads)});
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (...) {
      break;  // fewer threads; the calling thread does the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

// parallel_for for work that may run out of memory: a std::bad_alloc of any call is
// thrown again on the calling thread once every call has returned.
template <typename Fn>
void parallel_for_or_throw(std::size_t n, Fn fn, unsigned max_threads = 8) {
  std::atomic<bool> no_memory{false};
  parallel_for(n, [&](std::size_t i) {
    try {
      fn(i);
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
  }, max_threads);
  if (no_memory) throw std::bad_alloc();
}

}  // namespace romsmith
