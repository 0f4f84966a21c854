// MD5 message digest (RFC 1321).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace romsmith {

class Md5 {
 public:
  Md5();
  void update(const void* data, std::size_t n);
  // The digest of everything given; the object must not be updated afterwards.
  std::array<std::uint8_t, 16> finish();

 private:
  void block(const std::uint8_t* p);
  std::uint32_t s_[4];
  std::uint64_t length_ = 0;  // bytes
  std::uint8_t pending_[64];
  std::size_t pending_n_ = 0;
};

// One-call digest of `n` bytes.
std::array<std::uint8_t, 16> md5(const void* data, std::size_t n);

}  // namespace romsmith
