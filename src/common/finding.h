// What an integrity check reports: findings (what is wrong and where), and compressed
// blocks whose decoding it leaves to a pool of threads.
#pragma once

#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/codec.h"

namespace romsmith {

struct Finding {
  std::string what;
  std::string where;
};
using Findings = std::vector<Finding>;

// A compressed block to be decoded: it must inflate to exactly `expect` bytes (or, with
// `at_most`, to at most that many). `decoded` (when set) receives the bytes produced, or
// SIZE_MAX when the block does not decode; it is written before the checks that need it.
struct BlockCheck {
  ByteView in;
  codec::Decoder decode = codec::zlib_decode;
  std::size_t expect = 0;
  bool at_most = false;
  std::string what;   // the finding's text when the block fails
  std::string where;
  std::size_t* decoded = nullptr;
};
using BlockChecks = std::vector<BlockCheck>;

// "+0x1a2b": an offset inside the partition being checked.
inline std::string rel(std::uint64_t offset) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "+0x%" PRIx64, offset);
  return buf;
}
inline std::string hex(std::uint64_t value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, value);
  return buf;
}

}  // namespace romsmith
