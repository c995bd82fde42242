// The status-bar icon and its menu.
#pragma once

#include <string>

namespace qlm {
class App;
}

namespace qlm::tray {

// Handles of the built tray, kept in AppState once built.
struct TrayHandles {};

// Builds the tray; an empty string on success, else the error text.
std::string build_tray(App& app);

// Brings the icon, tooltip and pause item in line with the current state.
// Does nothing until the tray exists.
void refresh_tray(App& app);

}  // namespace qlm::tray
