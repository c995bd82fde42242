// The tray's menu: its items, and where a click on each one goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/tray.h"

namespace qlm::tray {

// "new", "open", "reload", "local", separator, "pause" (check item),
// separator, "sign_out" (disabled), "quit".
std::vector<platform::TrayMenuItem> tray_menu_items();

// The item at creation: id "main", the grey picture (level 1), its tooltip,
// the menu. The callbacks are left for the caller.
platform::TrayConfig tray_config(const platform::RgbaImage& picture);

// What the menu and the icon's click reach.
struct TrayActions {
  // Runs `work` inline off the main thread, else on a new thread of this
  // name; a thread that cannot start is logged and its work dropped.
  std::function<void(const std::string& name, std::function<void()> work)> run_off_main;
  // Runs `work` on a new unnamed short-lived thread.
  std::function<void(std::function<void()> work)> spawn_unnamed;
  std::function<void(const std::string& route)> navigate_console;
  std::function<void(const std::string& reason)> spawn_reopen;
  std::function<void(const std::string& reason)> spawn_reload_console;
  // Shows the local window at a route (works inline).
  std::function<void(const std::string& route)> show_local;
  std::function<void()> toggle_pause;
  // Whether a session is known to be stored, from the store's cache: never
  // waits for the secret store, so it may run on the main thread.
  std::function<bool()> has_session;
  std::function<void()> show_main;
  // Asks for confirmation (or joins a sign-out under way) and signs out;
  // returns at once.
  std::function<void()> tray_sign_out;
  std::function<void()> quit;
};

// A click on the menu item `id` (on the main thread). "sign_out" runs on the
// unnamed thread, which may show window "main".
void on_tray_menu_event(const TrayActions& actions, const std::string& id);

// The icon's primary click: the window comes back.
void on_tray_activate(const TrayActions& actions);

}  // namespace qlm::tray
