// The configuration writers: the image.conf that unpack writes beside the trees (read
// back by config.h's reader) and the dump's flash.conf summary.
#pragma once

#include <string>
#include <vector>

#include "flash/image.h"

namespace romsmith::flash {

// The configuration text that describes `img` exactly; `fs_dirs[i]` (by table entry)
// is the directory and `fs_options[i]` the build options of a file-system partition
// unpacked as a tree, empty otherwise. Warnings (standard error) for what a
// configuration cannot reproduce.
std::string image_conf_text(const ::flash& img, const char* source,
                            const std::vector<std::string>& fs_dirs,
                            const std::vector<std::vector<std::string>>& fs_options);

// Writes the dump's summary file; prints its heading on standard output. False, with a
// message, when it cannot be written.
bool flash_save_conf(const ::flash* entry, const char* filename);

}  // namespace romsmith::flash
