// The application's small global entry points: the application menu's keys,
// the global shortcut, a later launch, and what the tray's menu reaches.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "links/deep_links.h"
#include "platform/shortcut.h"
#include "tray/tray_menu.h"

namespace qlm {

// "app_menu_reload_console" reloads the console, "app_menu_quit" quits; any
// other id does nothing.
void on_app_menu_event(App& app, const std::string& id);

inline constexpr const char* kNewContentShortcut = "CommandOrControl+Alt+N";

// Registers the global shortcut; an empty string, else why it failed.
std::string register_new_content_shortcut(App& app);
// A press opens a new post in the console; a release does nothing.
void on_new_content_shortcut(App& app, platform::ShortcutState state);

// Where deep links lead in this application.
links::DeepLinkTargets deep_link_targets(App& app);

// A later launch handed over its arguments: its links go on as deep links;
// a launch without links brings the window back.
void on_second_instance(App& app, const std::vector<std::string>& args);
// Makes this executable the desktop's handler of the deep-link schemes, on
// a thread of its own; a failure is logged.
void register_url_schemes(App& app);
// The links this launch was started with, handed on once setup has built
// what they lead to.
void hand_on_launch_links(App& app);

// What the tray's menu and its click reach.
tray::TrayActions tray_actions(App& app);

}  // namespace qlm
