// The login item follows the user's setting at every start.
#pragma once

#include "platform/platform.h"

namespace qlm::settings {

// Wanted: puts the login item back when it has gone missing, leaving one the
// user turned off elsewhere alone. Not wanted: removes any, also one whose
// removal failed when the user turned the setting off. Failures are logged
// and tried again at the next start.
void bring_login_item_in_line(platform::Autostart& autostart, bool wanted);

}  // namespace qlm::settings
