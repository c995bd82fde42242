#include "windows/windows.h"

#include "base/thread.h"
#include "console/pages.h"

namespace qlm::windows {

Windows::Windows(platform::Platform& p, const console::ConsoleConfig& c, settings::SettingsStore& s,
                 console::Monitor& m)
    : platform(p), console(c), settings(s), monitor(m), main_geometry(s.copy().main_window) {}

namespace {

// Failures of each step are ignored; the next step still runs.
void bring_forward(platform::Window& w) {
  w.unminimize();
  w.show();
  w.set_focus();
}

}  // namespace

void show_main(Windows& w) {
  auto main = w.platform.get_window("main");
  if (!main) return;
  bring_forward(*main);
}

void show_local(Windows& w, const std::optional<std::string>& route) {
  if (route) {
    w.local_route.set(*route);
    w.platform.emit("navigate", nlohmann::json(*route), "local");
  }
  auto local = w.platform.get_window("local");
  if (!local) {
    platform::WindowSpec spec;
    spec.label = "local";
    spec.page = "index.html";
    spec.title = "溪石舟 · 这台电脑";
    spec.width = 980;
    spec.height = 660;
    spec.min_width = 820;
    spec.min_height = 560;
    spec.center = true;
    spec.visible = false;
    spec.hooks.on_navigation = [&w](const std::string& url) { return local_navigation_guard(w, url); };
    add_app_menu_keys(w, spec);
    auto created = w.platform.create_window(spec);
    if (created.ok()) {
      local = *created.value;
    } else {
      // Another caller may have built it meanwhile.
      local = w.platform.get_window("local");
      if (!local) return;
    }
  }
  bring_forward(*local);
}

void spawn_show_local(Windows& w, const std::optional<std::string>& route) {
  run_off_main_thread("show-local", [&w, route] { show_local(w, route); });
}

void reopen_window(Windows& w) {
  if (w.offline_fallback.load(std::memory_order_acquire)) {
    spawn_show_local(w, std::nullopt);
    w.monitor.kick();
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
    if (!url || !same_origin(*url, w.console.console_origin)) {
      w.monitor.kick();
    } else if (!main->reload()) {
      main->eval("location.reload()");
    }
  }
  show_main(w);
}

void spawn_reload_console(Windows& w, const std::string& reason) {
  run_off_main_thread(reason, [&w] { reload_console(w); });
}

void navigate_console(Windows& w, const std::string&) { reopen_window(w); }

void spawn_shortcut_new(Windows& w) {
  run_off_main_thread("shortcut-new", [&w] { navigate_console(w, "/contents/new"); });
}

void add_app_menu_keys(Windows& w, platform::WindowSpec& spec) {
  spec.accelerators = {{"app_menu_quit", "CmdOrCtrl+Q"}, {"app_menu_reload_console", "CmdOrCtrl+R"}};
  spec.hooks.on_accelerator = [&w](const std::string& id) { w.app_menu_chosen.publish(id); };
}

bool local_navigation_guard(const Windows& w, const std::string& url_text) {
  auto url = Url::parse(url_text);
  if (!url) return false;
  return console::is_local_page(*url, w.console.local_base);
}

void show_shell_page(Windows& w) {
  if (!w.console_loaded.load(std::memory_order_acquire)) return;
  auto main = w.platform.get_window("main");
  if (!main) return;
  // The navigation guard lets window "main" reach its own pages only now.
  w.shell_page_allowed.store(true, std::memory_order_release);
  w.console_loaded.store(false, std::memory_order_release);
  main->navigate(std::string(platform::kAssetOrigin) + "/shell.html");
}

}  // namespace qlm::windows
