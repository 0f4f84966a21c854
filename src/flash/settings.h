// Process-wide values of the image subsystem: set by reading a configuration (and by
// the shell's save), consumed by saving.
#pragma once

#include <optional>
#include <string>

namespace romsmith::flash {

struct FlashSettings {
  std::string basedir = ".";                   // where the separate table file goes
  std::optional<std::string> table_file_name;  // consumed by one save
  std::string dtb_file;                        // prepended to KERNEL partitions
  bool strict = false;  // a configuration's warnings fail its load (the shell's --strict)
};

FlashSettings& flash_settings();
void reset_settings_for_test();

}  // namespace romsmith::flash
