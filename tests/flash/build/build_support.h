// Helpers of the image-building tests: a scratch directory holding a configuration and
// its data files, deterministic data, and a fixture that resets the process-wide state.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "flash/build/config.h"
#include "flash/image.h"
#include "flash/settings.h"
#include "flash/table.h"
#include "support/test_support.h"

namespace romsmith::test {

// Bytes that differ from position to position and from seed to seed.
inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 16);
  }
  return v;
}

inline std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& v, std::size_t at,
                                       std::size_t n) {
  return std::vector<std::uint8_t>(v.begin() + static_cast<std::ptrdiff_t>(at),
                                   v.begin() + static_cast<std::ptrdiff_t>(at + n));
}

// Every test starts from the state of a fresh process and ends the process by throwing.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flash::reset_settings_for_test();
    flash::init_table_sect(1);
    old_hook_ = set_end_hook(throwing_end_hook);
  }
  void TearDown() override {
    set_end_hook(old_hook_);
    flash::reset_settings_for_test();
    flash::init_table_sect(1);
  }
  std::string conf(const std::string& text, const std::string& name = "flash.conf") {
    std::string path = dir_.file(name);
    write_text(path, text);
    return path;
  }
  std::string data(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    std::string path = dir_.file(name);
    write_bytes(path, bytes);
    return path;
  }
  std::unique_ptr<::flash> load(const std::string& path) {
    auto r = flash::flash_load_conf(path.c_str());
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.take() : nullptr;
  }

  ScratchDir dir_;
  EndHook old_hook_ = nullptr;
};

}  // namespace romsmith::test
