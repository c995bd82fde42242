#include "app/entry_points.h"

#include "app/subsystems.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "base/log.h"
#include "base/thread.h"
#include "links/deep_links.h"

namespace qlm {

void on_app_menu_event(App& app, const std::string& id) {
  if (id == "app_menu_reload_console") {
    if (app.subsystems) windows::spawn_reload_console(app.subsystems->windows, "menu-reload");
  } else if (id == "app_menu_quit") {
    app.quit.quit();
  }
}

std::string register_new_content_shortcut(App& app) {
  return app.platform.shortcuts().register_shortcut(
      kNewContentShortcut, [&app](platform::ShortcutState state) { on_new_content_shortcut(app, state); });
}

void on_new_content_shortcut(App& app, platform::ShortcutState state) {
  if (state != platform::ShortcutState::Pressed || !app.subsystems) return;
  windows::spawn_shortcut_new(app.subsystems->windows);
}

links::DeepLinkTargets deep_link_targets(App& app) {
  Subsystems& s = *app.subsystems;
  links::DeepLinkTargets t;
  t.deliver_auth_callback = [&s](auth::AuthCallback callback) {
    auth::deliver_auth_callback(s.sign_in, std::move(callback));
  };
  t.navigate_console = [&s](const std::string& route) { windows::navigate_console(s.windows, route); };
  t.show_local = [&s](const std::string& route) { windows::spawn_show_local(s.windows, route); };
  return t;
}

void on_second_instance(App& app, const std::vector<std::string>& args) {
  if (!app.subsystems) return;
  // A launch that carries links is those links: each brings forward what it
  // needs, and a callback nobody waits for shows nothing.
  if (auto links = links::deep_links_in(args, app.config.deep_link_schemes); !links.empty()) {
    links::handle_link_list(deep_link_targets(app), links);
    return;
  }
  // "--hidden" or not, the user asked for the application.
  windows::spawn_reopen(app.subsystems->windows, "second-instance");
}

void register_url_schemes(App& app) {
  auto schemes = app.config.deep_link_schemes;
  if (schemes.empty()) return;
  // Files and the desktop's defaults: not on the main thread, and nobody
  // waits for them.
  std::string err = app.threads.spawn("url-schemes", [&app, schemes = std::move(schemes)] {
    auto registered = app.platform.url_schemes().register_schemes(schemes);
    if (!registered.ok()) log_line("[shell] 没能登记本程序的链接：" + registered.error.message);
  });
  if (!err.empty()) log_line("[shell] 起线程失败（url-schemes）：" + err);
}

void hand_on_launch_links(App& app) {
  if (!app.subsystems) return;
  links::spawn_deep_links(deep_link_targets(app), links::deep_links_in(app.launch_args, app.config.deep_link_schemes));
}

tray::TrayActions tray_actions(App& app) {
  Subsystems& s = *app.subsystems;
  tray::TrayActions a;
  a.run_off_main = [](const std::string& name, std::function<void()> work) {
    run_off_main_thread(name, std::move(work));
  };
  // The pause and sign-out threads have no name of their own; one that
  // cannot start is logged like the named ones.
  a.spawn_unnamed = [](std::function<void()> work) {
    std::string err = spawn_named_thread("tray-action", std::move(work));
    if (!err.empty()) log_line("[shell] 起线程失败（托盘）：" + err);
  };
  a.navigate_console = [&s](const std::string& route) { windows::navigate_console(s.windows, route); };
  a.spawn_reopen = [&s](const std::string& reason) { windows::spawn_reopen(s.windows, reason); };
  a.spawn_reload_console = [&s](const std::string& reason) { windows::spawn_reload_console(s.windows, reason); };
  a.show_local = [&s](const std::string& route) { windows::show_local(s.windows, route); };
  a.toggle_pause = [&s] { s.poller.toggle_pause(); };
  a.has_session = [&s] { return auth::has_stored_session(s.sign_in); };
  a.show_main = [&s] { windows::show_main(s.windows); };
  a.tray_sign_out = [&s] { auth::tray_sign_out(s.sign_in); };
  a.quit = [&app] { app.quit.quit(); };
  return a;
}

}  // namespace qlm
