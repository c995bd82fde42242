/*
 * Holds the shared window state and the actions on the two windows: "main" for the console and
 * "local" for this computer's pages. Many actions have a spawn_ form that runs them through
 * run_off_main_thread. While offline_fallback is set, reopening and navigation turn to window
 * "local" and wake the monitor. Routes that cannot be shown yet wait in pending_route. The flags
 * console_loaded, shell_page_allowed and main_load_started are shared with the hooks in
 * main_window.cpp.
 */
#include "windows/windows.h"

#include <string_view>
#include <vector>

#include "base/thread.h"
#include "commands/events.h"
#include "console/pages.h"
#include "console/routes.h"
#include "console/scripts.h"

namespace qlm::windows {

// main_geometry starts from the frame saved in the settings, copied once here.
Windows::Windows(platform::Platform& p, const console::ConsoleConfig& c, settings::SettingsStore& s,
                 console::MonitorWake& m, console::PendingRoute& r)
    : platform(p), console(c), settings(s), monitor_wake(m), main_geometry(s.copy().main_window), pending_route(r) {}

namespace {

// Failures of each step are ignored; the next step still runs.
void bring_forward(platform::Window& w) {
  w.unminimize();
  w.show();
  w.set_focus();
}

}  // namespace

// A missing window "main" makes this a no-op.
void show_main(Windows& w) {
  auto main = w.platform.get_window("main");
  if (!main) return;
  bring_forward(*main);
}

// Splits on "/" and drops empty segments, so "//jobs/" gives "/jobs". Only the five named pages
// and "accounts/<id>" pass: "accounts/abc" gives "/accounts/abc" when is_route_id accepts "abc".
// Anything else, including null or empty, gives "/".
std::string local_route_for(const std::optional<std::string>& route) {
  std::vector<std::string_view> segments;
  std::string_view rest = route ? std::string_view(*route) : std::string_view();
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (!segment.empty()) segments.push_back(segment);
    // Without a slash the whole remainder is consumed, which ends the loop.
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
  }
  if (segments.size() == 1) {
    for (const char* page : {"home", "jobs", "logs", "accounts", "settings"})
      if (segments[0] == page) return "/" + std::string(page);
  }
  if (segments.size() == 2 && segments[0] == "accounts" && console::is_route_id(segments[1]))
    return "/accounts/" + std::string(segments[1]);
  return "/";
}

void show_local(Windows& w, const std::optional<std::string>& route) {
  // The route is stored before the window is looked up. An existing window hears the navigate
  // event, and a window still being built can take the route through take_pending_route.
  if (route) {
    w.local_route.set(*route);
    w.platform.emit(events::kNavigate, nlohmann::json(*route), "local");
  }
  auto local = w.platform.get_window("local");
  if (!local) {
    platform::WindowConfig config;
    config.label = "local";
    config.page = "index.html";
    config.title = "溪石舟 · 这台电脑";
    config.width = 980;
    config.height = 660;
    config.min_width = 820;
    config.min_height = 560;
    config.center = true;
    config.visible = false;
    config.hooks.on_navigation = [&w](const std::string& url) { return local_navigation_guard(w, url); };
    config.hooks.on_outside_navigation = [&w](const std::string& url) { on_outside_navigation(w, url); };
    add_app_menu_keys(w, config);
    auto created = w.platform.create_window(config);
    if (created.ok()) {
      local = *created.value;
    } else {
      // Another caller may have built it meanwhile.
      local = w.platform.get_window("local");
      // With neither a new nor an existing window, nothing is shown.
      if (!local) return;
    }
  }
  bring_forward(*local);
}

void spawn_show_local(Windows& w, const std::optional<std::string>& route) {
  // route is copied into the task, but w is captured by reference, so Windows must outlive the
  // task.
  run_off_main_thread("show-local", [&w, route] { show_local(w, route); });
}

void reopen_window(Windows& w) {
  // While offline, reopening shows window "local" instead and wakes the monitor.
  if (w.offline_fallback.load(std::memory_order_acquire)) {
    spawn_show_local(w, std::nullopt);
    w.monitor_wake.kick();
    return;
  }
  show_main(w);
}

void spawn_reopen(Windows& w, const std::string& reason) {
  run_off_main_thread(reason, [&w] { reopen_window(w); });
}

void reload_console(Windows& w) {
  if (auto main = w.platform.get_window("main")) {
    auto url_text = main->url();
    std::optional<Url> url;
    if (url_text) url = Url::parse(*url_text);
    // When window "main" is off the console, or its address is unknown, the monitor is woken
    // instead of reloading. If reload() fails, the page is asked to reload itself by script.
    if (!url || !same_origin(*url, w.console.console_origin)) {
      w.monitor_wake.kick();
    } else if (!main->reload()) {
      main->eval("location.reload()");
    }
  }
  // Window "main" is brought forward in every case.
  show_main(w);
}

void spawn_reload_console(Windows& w, const std::string& reason) {
  run_off_main_thread(reason, [&w] { reload_console(w); });
}

namespace {

bool console_on_screen(Windows& w) {
  // An empty signed_in function counts as signed out.
  return w.console_loaded.load(std::memory_order_acquire) && w.signed_in && w.signed_in();
}

}  // namespace

void navigate_console(Windows& w, const std::string& text) {
  auto route = console::sanitize_route(text);
  // Text that does not sanitize is dropped, and no window is shown.
  if (!route) return;
  if (w.offline_fallback.load(std::memory_order_acquire)) {
    w.pending_route.set(*route);
    spawn_show_local(w, std::nullopt);
    w.monitor_wake.kick();
    return;
  }
  // The console navigates now only while it is on screen and signed in; otherwise the route waits
  // in pending_route.
  if (console_on_screen(w)) {
    if (auto main = w.platform.get_window("main")) {
      leave_shell_page(w);
      main->navigate(console::console_url(w.console.console_origin, *route).str());
    }
  } else {
    w.pending_route.set(*route);
  }
  show_main(w);
}

void deliver_notification_route(Windows& w, const std::optional<std::string>& route) {
  const bool offline = w.offline_fallback.load(std::memory_order_acquire);
  // Online with the console on screen, the console's own script opens the route; otherwise the
  // route is kept for later.
  if (!offline && console_on_screen(w)) {
    if (auto main = w.platform.get_window("main")) main->eval(console::notification_open_script(route));
    show_main(w);
    return;
  }
  if (route) w.pending_route.set(*route);
  // While offline the route waits for the console to come back.
  if (!offline) show_main(w);
}

void spawn_shortcut_new(Windows& w) {
  run_off_main_thread("shortcut-new", [&w] { navigate_console(w, "/contents/new"); });
}

void add_app_menu_keys(Windows& w, platform::WindowConfig& config) {
  // Both windows get the same two shortcuts. The chosen id is only published here, not acted on.
  config.accelerators = {{"app_menu_quit", "CmdOrCtrl+Q"}, {"app_menu_reload_console", "CmdOrCtrl+R"}};
  config.hooks.on_accelerator = [&w](const std::string& id) { w.app_menu_chosen.publish(id); };
}

platform::NavigationVerdict local_navigation_guard(const Windows& w, const std::string& url_text) {
  using V = platform::NavigationVerdict;
  auto url = Url::parse(url_text);
  // Only local pages load here. Any http or https address, the console's included, gets the
  // outside verdict, and other schemes are refused.
  if (!url) return V::Refuse;
  if (console::is_local_page(*url, w.console.local_base)) return V::Allow;
  if (url->scheme() == "http" || url->scheme() == "https") return V::RefuseAsOutside;
  return V::Refuse;
}

bool allow_external_open(Windows& w) { return w.external_opens.allow(); }

void on_outside_navigation(Windows& w, const std::string& url) {
  if (allow_external_open(w)) console::open_in_browser(w.platform, url);
}

void show_shell_page(Windows& w) {
  // Nothing happens unless the console has loaded. Clearing console_loaded leaves the next page
  // start to set it again.
  if (!w.console_loaded.load(std::memory_order_acquire)) return;
  auto main = w.platform.get_window("main");
  if (!main) return;
  // The navigation guard lets window "main" reach its own pages only now.
  w.shell_page_allowed.store(true, std::memory_order_release);
  w.console_loaded.store(false, std::memory_order_release);
  main->navigate(std::string(platform::kAssetOrigin) + "/shell.html");
}

void leave_shell_page(Windows& w) {
  // Refusing the window's very first load leaves the engine's next load
  // cancelled at times: that one is left to close the way itself.
  if (w.main_load_started.load(std::memory_order_acquire)) w.shell_page_allowed.store(false, std::memory_order_release);
}

}  // namespace qlm::windows
