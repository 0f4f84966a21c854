// Reading a flash configuration file into an image record ready to be saved or merged.
#pragma once

#include <memory>

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// 1 for "true" in any case, else 0 (null included).
int str2bool(const char* value);

// Reads the configuration `conf`, maps its data files (relative to the configuration's
// directory) and lays the partitions out. Sets basedir, table_file_name, dtb_file and
// the table geometry (reset to version 1 first). Failed: nothing usable, messages
// printed (the C caller sees null). Fatal: a layout error (status 1, message printed)
// or a file system whose reader ends the process.
Result<std::unique_ptr<::flash>> flash_load_conf(const char* conf);

}  // namespace romsmith::flash
