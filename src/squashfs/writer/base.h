// Earlier images whose coded blocks a build may take: a block whose content, block size
// and compressor options equal one of theirs is copied instead of coded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::writer {

// How an image's blocks were coded: two images with equal keys code equal content to
// equal bytes (the coders are deterministic).
struct CodingKey {
  int version = 0;
  std::uint32_t block_size = 0;
  std::uint32_t codec = 0;                 // version 4: compressor id; 3: the magic
  std::vector<std::uint8_t> options;       // version 4: the options block's payload
  bool operator==(const CodingKey&) const = default;
};

// The coding key of a loaded image.
CodingKey coding_key_of(const squashfs_data& d);

// A coded block to copy, with its size word.
struct CodedBlock {
  ByteView bytes;
  std::uint32_t word = 0;
};

class BaseBlocks {
 public:
  BaseBlocks() = default;
  BaseBlocks(const BaseBlocks&) = delete;
  BaseBlocks& operator=(const BaseBlocks&) = delete;

  // Reads `image` (a SquashFS image of either version; decoding every block, so that
  // only sound blocks are ever copied) and indexes its data and fragment blocks.
  // Failed, nothing added, when it cannot be read (the reader's messages held back).
  Status add(std::vector<std::uint8_t> image);
  // The coded block of an indexed image coded as `key` whose content is `content`.
  std::optional<CodedBlock> find(const CodingKey& key, ByteView content) const;
  std::size_t images() const { return images_.size(); }
  // Whether any indexed image was coded as `key`.
  bool has(const CodingKey& key) const;

 private:
  struct Image {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<squashfs_data> tree;
    CodingKey key;
    std::vector<std::vector<std::uint8_t>> fragments;  // decoded, where tails cover them
  };
  struct Entry {
    const Image* image;
    ByteView content;  // decoded, in the image's tree or fragments
    CodedBlock coded;
  };
  void index(Image& im);
  std::vector<std::unique_ptr<Image>> images_;
  std::unordered_multimap<std::uint64_t, Entry> by_hash_;
};

}  // namespace romsmith::squashfs::writer
