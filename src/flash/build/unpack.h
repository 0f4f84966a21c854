// Unpacking a flash image into a directory that `mkflash` builds back: image.conf,
// each partition's used bytes, each file system's tree and its `.meta`.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// Loads the image file `image` and unpacks it into `dir`, which is created (an
// existing empty directory is used; anything else is refused). Writes only inside
// `dir`: names are checked as `dump` checks them, nothing is opened through a symbolic
// link, links are made after the files of their directory and never walked. Permission
// bits and times are set as the host allows (a process that is not root keeps owner
// read and write on what it makes); owners and device nodes only where the process may
// make them. The `.meta` keeps every attribute either way. Failed, with a message on
// standard output, when the image cannot be loaded, the directory cannot be used or a
// write fails.
Status unpack_image(const char* image, const char* dir);

// The configuration text that describes `img` exactly; `fs_dirs[i]` (by table entry)
// is the directory and `fs_options[i]` the build options of a file-system partition
// unpacked as a tree, empty otherwise. Warnings (standard error) for what a
// configuration cannot reproduce.
std::string image_conf_text(const ::flash& img, const char* source,
                            const std::vector<std::string>& fs_dirs,
                            const std::vector<std::vector<std::string>>& fs_options);

}  // namespace romsmith::flash
