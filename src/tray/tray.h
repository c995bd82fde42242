// The status-bar icon and its menu.
#pragma once

#include <string>

#include "base/locked.h"

namespace qlm::tray {

// Handles of the built tray.
struct TrayHandles {};

struct Tray {
  // Set once the tray is built.
  SetOnce<TrayHandles> handles;
};

// Builds the tray; an empty string on success, else the error text.
std::string build_tray(Tray& tray);

// Brings the icon, tooltip and pause item in line with the current state.
// Does nothing until the tray exists.
void refresh_tray(Tray& tray);

// The sign-out item follows the stored session once the tray and the session
// store exist; does nothing before.
void refresh_sign_out_item(Tray& tray);

}  // namespace qlm::tray
