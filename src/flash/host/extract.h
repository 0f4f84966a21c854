// Writing a partition's tree into a host directory, in four steps: the directories (in
// tree order, each kept open), the regular files' contents on several threads, then
// second names, links, fifos and devices, and last the directories' own attributes (so
// their times survive what was made in them). Every name is made with *at() calls
// relative to a directory made here, never through a link.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "common/progress.h"
#include "common/status.h"
#include "flash/fs/node.h"
#include "flash/host/meta.h"

namespace romsmith::flash {

// The regular file at a tree path, as the partition's row opens it.
using FileOpener = std::function<std::optional<FileReader>(const std::string& path)>;

struct ExtractSettings {
  std::string format;          // the file system's name in warnings
  bool special_nodes = true;   // false: devices, fifos and sockets are left out, warned
  progress::Progress* bar = nullptr;  // advanced by the bytes of each file written
};

// Makes `top` (a tree's root) as the new directory `name` under `root_fd` and fills it;
// the meta line of everything made goes into *meta, in tree order. Unusable or repeated
// names, links without a target and directories nested too deeply are skipped with a
// warning; a file whose content cannot all be read is warned about and kept with what
// could be. Failed, with its message, when something cannot be written.
Status extract_tree(int root_fd, const FsNode& top, const std::string& name,
                    const FileOpener& open, const ExtractSettings& settings, Meta* meta);

}  // namespace romsmith::flash
