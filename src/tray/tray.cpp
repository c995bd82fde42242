#include "tray/tray.h"

namespace qlm::tray {

std::string build_tray(Tray&) { return {}; }

void refresh_tray(Tray&) {}

void refresh_sign_out_item(Tray&) {}

}  // namespace qlm::tray
