// Cutting a byte range into pieces and running a thread on each.
#include "common/pieces.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace romsmith {

std::size_t piece_count(std::size_t n, std::size_t min_piece) {
  // Asked once: the count is read from the system's files each time.
  static const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t fit = min_piece == 0 ? n : n / min_piece;
  return std::max<std::size_t>(1, std::min<std::size_t>({fit, cores, 16}));
}

bool for_pieces(std::size_t n, std::size_t pieces,
                const std::function<bool(std::size_t, std::size_t, std::size_t)>& fn) {
  // An empty range still makes one call, with length 0.
  pieces = std::max<std::size_t>(1, std::min(pieces, std::max<std::size_t>(1, n)));
  const std::size_t each = n / pieces;
  auto run = [&](std::size_t i) {
    // Ten bytes in three pieces give lengths 3, 3 and 4.
    return fn(i, i * each, i + 1 == pieces ? n - i * each : each);
  };
  std::atomic<bool> good{true};
  std::vector<std::thread> pool;
  std::size_t i = 1;
  try {
    for (; i < pieces; ++i)
      pool.emplace_back([&run, &good, i] {
        if (!run(i)) good = false;
      });
  } catch (const std::system_error&) {
    // No more threads: the pieces left run here.
  }
  bool ok = run(0);
  for (std::size_t k = i; k < pieces; ++k) ok = run(k) && ok;
  // Joining before good is read makes every thread's result count.
  for (std::thread& t : pool) t.join();
  return ok && good;
}

bool for_pieces_or_throw(std::size_t n, std::size_t pieces,
                         const std::function<bool(std::size_t, std::size_t, std::size_t)>& fn) {
  std::atomic<bool> no_memory{false};
  const bool ok = for_pieces(n, pieces, [&](std::size_t i, std::size_t at, std::size_t len) {
    try {
      return fn(i, at, len);
    } catch (const std::bad_alloc&) {
      no_memory = true;
      return false;
    }
  });
  if (no_memory) throw std::bad_alloc();
  return ok;
}

}  // namespace romsmith
