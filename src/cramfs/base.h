// Earlier cramfs images whose coded pages a build may take: a page whose content equals
// one of theirs is copied instead of coded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "cramfs/tree.h"

namespace romsmith::cramfs {

class PageBase {
 public:
  PageBase() = default;
  PageBase(const PageBase&) = delete;
  PageBase& operator=(const PageBase&) = delete;

  // Reads `image` (a cramfs image) and indexes the pages of every file that decodes
  // whole. Failed, nothing added, when it cannot be read (its reader's lines held back).
  Status add(std::vector<std::uint8_t> image);
  // The coded bytes of an indexed page whose content is `page` (`len` bytes, a page or a
  // file's last part of one), checked by decoding it once more.
  std::optional<ByteView> find(const std::uint8_t* page, std::size_t len) const;
  std::size_t images() const { return images_.size(); }

 private:
  struct Image {
    std::vector<std::uint8_t> bytes;
    Tree tree;
  };
  struct Entry {
    const FileContent* content;
    std::uint32_t index;
  };
  std::vector<std::unique_ptr<Image>> images_;
  std::unordered_multimap<std::uint64_t, Entry> by_hash_;
};

}  // namespace romsmith::cramfs
