// The whole-volume check of a minifs partition: the mount scan's reports and every
// file's block records; the twin of the cramfs and SquashFS checkers.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "common/finding.h"
#include "minifs/device.h"

namespace romsmith::minifs {

// Mounts `volume` (a partition's whole buffer, erased bytes included; the mount may
// write to it) and adds what it finds to `f`; `more` (when given) then checks what else
// the volume holds, before it is unmounted. Findings carry offsets from its start or
// the paths of files.
void check_volume(std::vector<std::uint8_t>& volume, Findings& f,
                  const std::function<void(minifs_device*)>& more);

}  // namespace romsmith::minifs
