// Work over a long byte range cut into pieces, a thread a piece.
#pragma once

#include <cstddef>
#include <functional>

namespace romsmith {

// The pieces of at least `min_piece` bytes that [0, n) is cut into on this machine: one
// per core, at most 16; 1 when n holds fewer than two.
std::size_t piece_count(std::size_t n, std::size_t min_piece);

// Calls fn(index, offset, length) for `pieces` near-equal pieces of [0, n) (the last
// takes the rest): the first on the calling thread, each other on a thread of its own,
// or on the caller's when no thread can be had. True when every call returned true.
bool for_pieces(std::size_t n, std::size_t pieces,
                const std::function<bool(std::size_t, std::size_t, std::size_t)>& fn);

}  // namespace romsmith
