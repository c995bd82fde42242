#include "tray/tray.h"

namespace qlm::tray {

std::string build_tray(App&) { return {}; }

void refresh_tray(App&) {}

}  // namespace qlm::tray
