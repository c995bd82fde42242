// The two windows and their state: "main" (the sign-in page, later the
// console) and "local" (the local control panel).
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "base/listeners.h"
#include "base/locked.h"
#include "console/external_opens.h"
#include "console/monitor_wake.h"
#include "console/origin.h"
#include "console/pending_route.h"
#include "platform/platform.h"
#include "settings/settings.h"

namespace qlm::windows {

struct Windows {
  Windows(platform::Platform& platform, const console::ConsoleConfig& console, settings::SettingsStore& settings,
          console::MonitorWake& monitor_wake, console::PendingRoute& pending_route);

  platform::Platform& platform;
  const console::ConsoleConfig& console;
  settings::SettingsStore& settings;
  console::MonitorWake& monitor_wake;

  // The last normal frame of window "main", saved to the settings at close
  // and at exit.
  Locked<std::optional<settings::WindowGeometry>> main_geometry;
  // A route of the local window not yet taken by its page.
  Locked<std::optional<std::string>> local_route;
  // The console route to open the next time the console is entered; a newer
  // route replaces an older one. It is the sign-in's, so the entry finds it.
  console::PendingRoute& pending_route;
  // Outside addresses handed to the browser lately, for the throttle.
  console::ExternalOpens external_opens;
  // Window "main" may still show the built-in sign-in page.
  std::atomic<bool> shell_page_allowed{true};
  // A page load has started in window "main"; until then its first page,
  // the sign-in page, is on its way.
  std::atomic<bool> main_load_started{false};
  // Window "main" shows the console.
  std::atomic<bool> console_loaded{false};
  // The console could not be reached: window "local" stands in for "main".
  std::atomic<bool> offline_fallback{false};
  std::atomic<bool> main_hidden_by_fallback{false};

  // Where window "main"'s downloads go (setup connects the downloads); until
  // then the platform cancels them. Window "local" never downloads.
  std::function<std::optional<std::string>(const platform::DownloadRequest&)> main_download;
  std::function<void(const platform::DownloadFinish&)> main_download_finished;
  std::function<void(uint64_t id)> main_download_progress;
  // Whether the sign-in view is signed_in (setup connects the sign-in);
  // until then never.
  std::function<bool()> signed_in;

  // Window "main" gained the focus (setup connects the notification route).
  Listeners<> main_focused;
  // The console's own login page finished loading in window "main", on the
  // main thread; the automatic re-login listens here (and must not block).
  Listeners<std::string> console_login_page_loaded;
  // An item of the application menu was chosen by its key in either window,
  // with its id (setup connects the menu's handler).
  Listeners<std::string> app_menu_chosen;
};

// Linux has no global menu bar: the application menu's two items are keys of
// both windows, Ctrl+Q ("app_menu_quit") and Ctrl+R ("app_menu_reload_console").
void add_app_menu_keys(Windows& w, platform::WindowConfig& config);

// Show, unminimize and focus; each step's failure is ignored.
void show_main(Windows& w);
// The page of window "local" a caller of open_local asks for: "/" (also for
// anything not understood), "/home", "/jobs", "/logs", "/accounts",
// "/settings", or "/accounts/<id>" (1 to 64 of A-Z a-z 0-9 _ -); empty
// segments do not count.
std::string local_route_for(const std::optional<std::string>& route);

// Builds window "local" once, shows it, and hands it `route` when given.
void show_local(Windows& w, const std::optional<std::string>& route);
void spawn_show_local(Windows& w, const std::optional<std::string>& route);
// Brings back the window the user expects: "local" while the console is
// unreachable, else "main".
void reopen_window(Windows& w);
void spawn_reopen(Windows& w, const std::string& reason);
// Reloads the console when "main" shows it, else asks the monitor to look.
void reload_console(Windows& w);
void spawn_reload_console(Windows& w, const std::string& reason);

// Brings the sign-in page back into window "main" when it shows the
// console; does nothing otherwise.
void show_shell_page(Windows& w);
// The application is sending window "main" to the console: from now on the
// window's pages cannot open the sign-in page (until show_shell_page). The
// sign-in page that the window opens with is still let in: the platform
// starts it before the console, and its start closes the way.
void leave_shell_page(Windows& w);
// Opens a console route (refused by the route check: nothing happens) in
// window "main" when the console is on screen, else keeps it for the next
// entry; while the console cannot be reached, window "local" stands in.
// Never on the main thread: it waits for the window.
void navigate_console(Windows& w, const std::string& route);
// The global shortcut's new post: "/contents/new", on thread "shortcut-new"
// when called on the main thread.
void spawn_shortcut_new(Windows& w);
// The route of a notification the user came back for: handed to the console
// page when it is on screen, else kept for the next entry. Never on the main
// thread.
void deliver_notification_route(Windows& w, const std::optional<std::string>& route);

// Navigation hook of window "local": only the application's own pages load;
// web addresses go to the browser.
platform::NavigationVerdict local_navigation_guard(const Windows& w, const std::string& url);
// The external-open throttle of both windows: whether one more outside
// address may go to the browser now (then it is counted).
bool allow_external_open(Windows& w);
// Either window's top document tried to leave for an outside address: to the
// browser, within the throttle.
void on_outside_navigation(Windows& w, const std::string& url);

}  // namespace qlm::windows
