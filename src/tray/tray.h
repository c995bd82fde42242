// The status-bar icon and its menu: built once by setup, then kept in line
// with the core's state by refresh_tray and with the stored session by
// refresh_sign_out_item.
#pragma once

#include <memory>
#include <string>

#include "base/locked.h"
#include "core/status_poller.h"
#include "platform/platform.h"
#include "tray/tray_menu.h"
#include "tray/tray_refresh.h"

namespace qlm::tray {

// Handles of the built tray.
struct TrayHandles {
  std::shared_ptr<platform::Tray> tray_icon;
  // Applies states to the icon; keeps the last one applied.
  std::shared_ptr<TrayRefresher> refresher;
  TrayActions actions;
};

struct Tray {
  Tray(platform::Platform& platform, const core::StatusPoller& poller);

  platform::Platform& platform;
  const core::StatusPoller& poller;
  // Set once the tray is built.
  SetOnce<TrayHandles> handles;
};

// Builds the item "main" from `picture` (the logo, 8-bit RGBA) with its menu
// routed to `actions`; an empty string on success, else the error text.
std::string build_tray(Tray& tray, platform::RgbaImage picture, TrayActions actions);

// Brings the icon, tooltip and pause item in line with the current state.
// Does nothing until the tray exists. Any thread; never waits for the main
// thread.
void refresh_tray(Tray& tray);

// The sign-out item follows the stored session: the lookup runs off the main
// thread, since the secret store may take its time. Does nothing until the
// tray exists.
void refresh_sign_out_item(Tray& tray);

}  // namespace qlm::tray
