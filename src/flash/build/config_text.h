// The configuration writers: the image.conf that unpack writes beside the trees (read
// back by config.h's reader) and the dump's flash.conf summary.
#pragma once

#include <string>
#include <vector>

#include "flash/image.h"

namespace romsmith::flash {

// How unpack left one table entry. `dir` and `options`: the directory and build options
// of a file system unpacked as a tree (empty otherwise: the partition is built from its
// .bin). `note`: why it is not built as usual, a comment above its line. `cut`: the
// image file ends before the partition's used bytes do.
struct UnpackedPart {
  std::string dir;
  std::vector<std::string> options;
  std::string note;
  bool cut = false;
};

// The configuration text that describes `img` exactly; `parts[i]` (by table entry) says
// how entry i was unpacked. Warnings (standard error) for what a configuration cannot
// reproduce.
std::string image_conf_text(const ::flash& img, const char* source,
                            const std::vector<UnpackedPart>& parts);

// Writes the dump's summary file; prints its heading on standard output. False, with a
// message, when it cannot be written.
bool flash_save_conf(const ::flash* entry, const char* filename);

}  // namespace romsmith::flash
