/*
 * Holds the state shared by the shell's windows, tray and console monitor in one registered Shell,
 * and brings the two windows forward. show_main and show_local raise a window, building "local" on
 * first use. The spawn_ variants run the same work off the main thread, capturing App by
 * reference, so App must outlive them. reopen_window and reload_console wake the console monitor
 * instead when the console cannot simply be shown or reloaded.
 */
#include "shell/shell.h"

#include "app/app_state.h"
#include "base/thread.h"
#include "shell/navigation.h"

namespace qlm {

// local_base starts empty, so is_local_page matches only private-scheme localhost pages for these
// windows.
Shell::Shell(Url console_base_url, std::shared_ptr<auth::AuthApi> auth, std::shared_ptr<auth::SessionStore> store,
             std::optional<WindowGeometry> geometry)
    : console_base(std::move(console_base_url)),
      local_base(std::nullopt),
      auth_client(std::move(auth)),
      session_store(std::move(store)),
      view(ShellView{{"phase", "loading"}}),
      main_geometry(std::move(geometry)) {}

Shell& shell_state(App& app) { return app.registry().get<Shell>("Shell"); }

std::shared_ptr<Shell> try_shell_state(App& app) { return app.registry().try_get<Shell>(); }

namespace {

// Failures of each step are ignored; the next step still runs.
void bring_forward(platform::Window& w) {
  w.unminimize();
  w.show();
  w.set_focus();
}

}  // namespace

void show_main(App& app) {
  auto w = app.platform().get_window("main");
  if (!w) return;
  bring_forward(*w);
}

void show_local(App& app, const std::optional<std::string>& route) {
  if (route) {
    // The route is remembered in the app state and also sent to window "local" before that window
    // is looked up or built.
    if (auto state = try_app_state(app)) state->local_route.set(*route);
    app.platform().emit("navigate", nlohmann::json(*route), "local");
  }
  auto w = app.platform().get_window("local");
  if (!w) {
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
    spec.hooks.on_navigation = [&app](const std::string& url) { return local_navigation_guard(app, url); };
    auto created = app.platform().create_window(spec);
    if (created.ok()) {
      w = *created.value;
    } else {
      // Another caller may have built it meanwhile.
      w = app.platform().get_window("local");
      if (!w) return;
    }
  }
  bring_forward(*w);
}

void spawn_show_local(App& app, const std::optional<std::string>& route) {
  // The route is copied into the thread, since the caller's optional need not outlive it.
  run_off_main_thread("show-local", [&app, route] { show_local(app, route); });
}

void reopen_window(App& app) {
  auto shell = try_shell_state(app);
  // During offline fallback, reopening shows the local window and wakes the monitor instead of
  // showing "main".
  if (shell && shell->offline_fallback.load(std::memory_order_acquire)) {
    spawn_show_local(app, std::nullopt);
    kick_console_monitor(app);
    return;
  }
  show_main(app);
}

void spawn_reopen(App& app, const std::string& reason) {
  run_off_main_thread(reason, [&app] { reopen_window(app); });
}

void reload_console(App& app) {
  auto& shell = shell_state(app);
  if (auto w = app.platform().get_window("main")) {
    auto url_text = w->url();
    std::optional<Url> url;
    if (url_text) url = Url::parse(*url_text);
    // A "main" window off the console origin, or with no readable URL, is left to the console
    // monitor. Otherwise, a failed native reload falls back to reloading from script.
    if (!url || !same_origin(*url, shell.console_base)) {
      kick_console_monitor(app);
    } else if (!w->reload()) {
      w->eval("location.reload()");
    }
  }
  // Runs in every case; if "main" is missing, show_main does nothing.
  show_main(app);
}

void spawn_reload_console(App& app, const std::string& reason) {
  run_off_main_thread(reason, [&app] { reload_console(app); });
}

void refresh_sign_out_item(App& app) {
  auto state = try_app_state(app);
  auto shell = try_shell_state(app);
  if (!state || !shell) return;
  if (!state->tray.get()) return;
  // The sign-out item follows the stored session once the tray and the
  // session store exist.
}

void kick_console_monitor(App& app) {
  auto shell = try_shell_state(app);
  if (!shell) return;
  if (auto waker = shell->monitor_waker.get()) waker->send();
}

}  // namespace qlm
