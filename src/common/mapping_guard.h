// Read-only file mappings that survive their file being cut short: a page past the new
// end reads as zeros instead of raising SIGBUS, and the mapping's guard says it was cut,
// so the reader can fail naming the file instead of the process dying.
#pragma once

#include <cstddef>

namespace romsmith::host_fs {

class MappingGuard {
 public:
  // Watches [base, base + length) until destroyed; the first guard installs the
  // process's SIGBUS handler, which passes any other fault on to the handler before it.
  MappingGuard(const void* base, std::size_t length);
  ~MappingGuard();
  MappingGuard(const MappingGuard&) = delete;
  MappingGuard& operator=(const MappingGuard&) = delete;

  // True once a read of the range found no file behind a page.
  bool cut() const;

  struct Slot;

 private:
  Slot* slot_;
};

}  // namespace romsmith::host_fs
