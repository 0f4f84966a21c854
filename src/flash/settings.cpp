// The one FlashSettings of the process.
#include "flash/settings.h"

namespace romsmith::flash {

FlashSettings& flash_settings() {
  static FlashSettings s;
  return s;
}

void reset_settings_for_test() { flash_settings() = FlashSettings{}; }

}  // namespace romsmith::flash
