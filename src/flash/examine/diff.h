// diff: what changed between two image files, settings, partitions and files.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace romsmith::flash {

struct DiffLine {
  std::string kind;    // "setting", "partition", "file", "raw"
  std::string change;  // "added", "removed", "changed", "moved", "resized", ...
  std::string name;    // the setting, partition or "PART:/path"
  std::string detail;  // old -> new, or what differs
};

struct DiffReport {
  // Failed, with why, when a file or a file system in it could not be read: the lines
  // are then what could be compared.
  Status status;
  std::vector<DiffLine> lines;
};

DiffReport diff_image_files(const char* a, const char* b);
std::string diff_text(const DiffReport& r);
std::string diff_json(const char* a, const char* b, const DiffReport& r);

}  // namespace romsmith::flash
