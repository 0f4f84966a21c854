// The replaced global allocation functions behind FailAllocations. Every form of new and
// delete is replaced, so that memory is always taken from and given back to malloc
// (the sanitizer checks each pairing).
#include "support/alloc_fail.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace romsmith::test {
namespace {

// These atomics have constant initial values, so they are ready even for an operator new that runs
// during static initialisation. g_active is the gate: while it is false, the other values are not
// looked at.
std::atomic<bool> g_active{false};
std::atomic<std::size_t> g_min{0};
std::atomic<std::size_t> g_max{0};
std::atomic<std::size_t> g_skip{0};
std::atomic<std::size_t> g_failures{0};

// Decides whether one request of n bytes fails. With a range of 100 and up and skip 2, the first
// two requests of at least 100 bytes are served and the later ones refused; smaller ones use up no
// skip.
bool refuse(std::size_t n) {
  if (!g_active.load(std::memory_order_acquire)) return false;
  if (n < g_min.load() || n > g_max.load()) return false;
  std::size_t skip = g_skip.load();
  // Takes one skip without going below zero when threads race. A failed exchange reloads skip, so
  // the loop ends when another thread took the last one.
  while (skip > 0)
    if (g_skip.compare_exchange_weak(skip, skip - 1)) return false;
  g_failures.fetch_add(1);
  return true;
}

void* take(std::size_t n, std::size_t align) {
  if (refuse(n)) return nullptr;
  // operator new must return a real pointer for size 0, while malloc(0) may return null. The range
  // test above still sees the 0.
  if (n == 0) n = 1;
  // malloc already meets ordinary alignment. Larger alignments go to posix_memalign, whose memory
  // can also be given back with free.
  if (align <= alignof(std::max_align_t)) return std::malloc(n);
  void* p = nullptr;
  return ::posix_memalign(&p, align, n) == 0 ? p : nullptr;
}

void* take_or_throw(std::size_t n, std::size_t align) {
  void* p = take(n, align);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

FailAllocations::FailAllocations(std::size_t min_bytes, std::size_t max_bytes, std::size_t skip) {
  g_min = min_bytes;
  g_max = max_bytes;
  g_skip = skip;
  g_failures = 0;
  // Set last, with release, so a thread that sees true through the acquire load also sees the new
  // range and skip.
  g_active.store(true, std::memory_order_release);
}

FailAllocations::~FailAllocations() { g_active.store(false, std::memory_order_release); }

std::size_t FailAllocations::failures() const { return g_failures.load(); }

}  // namespace romsmith::test

namespace t = romsmith::test;
constexpr std::size_t kPlain = alignof(std::max_align_t);

void* operator new(std::size_t n) { return t::take_or_throw(n, kPlain); }
void* operator new[](std::size_t n) { return t::take_or_throw(n, kPlain); }
// The nothrow forms use take and return its null; an exception leaving a noexcept function would
// end the program.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return t::take(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return t::take(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) {
  return t::take_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return t::take_or_throw(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return t::take(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return t::take(n, static_cast<std::size_t>(a));
}

// free serves both sources of memory and accepts null, so size and alignment can be ignored in
// each form of delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
