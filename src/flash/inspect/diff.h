// diff: what changed between two image files, settings, partitions and files.
#pragma once

#include <string>
#include <vector>

namespace romsmith::flash {

struct DiffLine {
  std::string kind;    // "setting", "partition", "file", "raw"
  std::string change;  // "added", "removed", "changed", "moved", "resized", ...
  std::string name;    // the setting, partition or "PART:/path"
  std::string detail;  // old -> new, or what differs
};

struct DiffReport {
  bool ok = false;        // both files read as images
  std::string trouble;    // why not
  std::vector<DiffLine> lines;
};

DiffReport diff_image_files(const char* a, const char* b);
std::string diff_text(const DiffReport& r);
std::string diff_json(const char* a, const char* b, const DiffReport& r);

}  // namespace romsmith::flash
