// A SquashFS image loaded into a tree and a tree built back, for the builder's tests:
// null or empty on failure.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::squashfs {

inline std::unique_ptr<squashfs_data> load(const std::vector<std::uint8_t>& bytes) {
  auto r = squashfs_load_memory(ByteView(bytes));
  if (!r) return nullptr;
  return r.take();
}

inline std::vector<std::uint8_t> rebuild(const squashfs_entry* root) {
  auto r = squashfs_mmap(root);
  if (!r.ok() || !*r) return {};
  return std::move(**r);
}

}  // namespace romsmith::squashfs
