// The listings of `ls -l` and `ls --json`: one line per entry for people, and the
// partition table or a partition's tree as JSON for programs. All on standard output.
#pragma once

#include "common/json.h"

#include <string>
#include <string_view>

struct flash;
struct partition_data;

namespace romsmith::shell {

// One line per node of the partition's tree, like `ls -l`; a partition without a
// loaded file system gets one line saying so (raw, or not readable), with its used and
// total bytes.
void print_long_listing(partition_data& p);
// The image's table settings, release string and every partition's descriptor.
void print_table_json(const ::flash& image);
// The partition's descriptor summary and every node of its tree ("entries" is empty
// for a partition without a loaded file system).
void print_partition_json(partition_data& p);

using romsmith::json_string;

}  // namespace romsmith::shell
