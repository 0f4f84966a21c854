// The allocation seam of the tests: the global operator new and delete are replaced so
// that a test can make requests fail, as set_end_hook turns an exit into an exception.
// Only executables that compile alloc_fail.cpp get the replacement (it is process-wide).
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsmith::test {

// While alive, requests of min_bytes to max_bytes (inclusive) fail after the first
// `skip` such requests: the throwing forms of operator new throw std::bad_alloc, the
// nothrow forms return null. Other requests, and every request outside a scope, are
// served by malloc. Scopes do not nest.
class FailAllocations {
 public:
  explicit FailAllocations(std::size_t min_bytes, std::size_t max_bytes = SIZE_MAX,
                           std::size_t skip = 0);
  ~FailAllocations();
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;
  // Requests refused so far in this scope.
  std::size_t failures() const;
};

}  // namespace romsmith::test
