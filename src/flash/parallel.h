// Running independent jobs of the image subsystem on a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace romsmith::flash {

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

}  // namespace romsmith::flash
