// The check of a record store file (sat.db, tp.db, prog.db): the twin, for the data
// partition's stores, of the file systems' checkers.
#pragma once

#include <string>

#include "common/finding.h"

namespace romsmith::stb {

// Findings for the store `s`, each placed at `name` and the record's offset.
void check_store(ByteView s, const std::string& name, Findings& f);

}  // namespace romsmith::stb
