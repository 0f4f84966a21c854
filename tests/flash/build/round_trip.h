// The unpack-and-rebuild steps as the shell runs them, for the round-trip tests.
#pragma once

#include <string>

#include "flash/build/build_support.h"
#include "flash/build/save.h"
#include "flash/build/unpack.h"

namespace romsmith::test {

class RoundTripTest : public BuildTest {
 protected:
  // mkflash: the configuration loaded and saved, as the shell does it.
  void mkflash(const std::string& conf, const std::string& out, int unchanged = 0) {
    auto img = flash::flash_load_conf(conf.c_str());
    ASSERT_TRUE(img.ok()) << conf;
    ASSERT_TRUE(flash::flash_save(img->get(), out.c_str(), unchanged).is_ok());
  }
  void unpack(const std::string& image, const std::string& dir) {
    ASSERT_TRUE(flash::unpack_image(image.c_str(), dir.c_str()).is_ok()) << image;
  }
};

}  // namespace romsmith::test
