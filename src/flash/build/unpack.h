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
// make them. The `.meta` keeps every attribute either way. Each `<NAME>.bin` is copied
// from the image file as it is. Failed, with a message on standard output, when the
// image cannot be loaded, the directory cannot be used or a write fails. Also failed,
// after everything else is written and with each cause named on standard error, when
// the file ends before a partition's used bytes do (the bytes there go to `<NAME>.cut`,
// and image.conf names a `<NAME>.bin` that is not written, so that mkflash stops at that
// line) or when a file system or some of its entries could not be read (entries that
// could not be read are not written; image.conf builds the partition from its .bin).
Status unpack_image(const char* image, const char* dir);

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

}  // namespace romsmith::flash
