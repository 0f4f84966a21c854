// The shell's open image.
#pragma once

struct flash;

namespace romsmith::shell {

// The open image, null when none; owned by the shell and released with flash_free.
extern ::flash* root_entry;

}  // namespace romsmith::shell
