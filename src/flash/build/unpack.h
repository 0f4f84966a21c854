// Unpacking a flash image into a directory that `mkflash` builds back: image.conf,
// each partition's used bytes, each file system's tree and its `.meta`; and the
// original dump of every partition's bytes and files.
#pragma once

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

// Dumps every partition into the existing directory `path`: 0, or -1 when something
// could not be written (each reported), a link stood in the way of a partition's
// directory, or `path` is no directory.
int flash_dump(::flash* entry, const char* path);

}  // namespace romsmith::flash
