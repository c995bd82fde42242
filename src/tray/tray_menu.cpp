/*
 * Defines the tray menu's items and routes their clicks to TrayActions. Each click's work goes
 * through run_off_main, spawn_unnamed or a spawn_ action, except "quit", which runs on the
 * clicking thread. Unknown ids are ignored.
 */
#include "tray/tray_menu.h"

#include "tray/tray_icon.h"

namespace qlm::tray {

std::vector<platform::TrayMenuItem> tray_menu_items() {
  using Kind = platform::TrayMenuItem::Kind;
  // The sign-out item starts disabled; refresh_sign_out_item enables it once a session is stored.
  return {
      {Kind::Item, "new", "新建内容", true, false},
      {Kind::Item, "open", "打开溪石舟", true, false},
      {Kind::Item, "reload", "刷新控制台", true, false},
      {Kind::Item, "local", "打开这台电脑", true, false},
      {Kind::Separator, "", "", true, false},
      {Kind::Check, "pause", "暂停接收任务", true, false},
      {Kind::Separator, "", "", true, false},
      {Kind::Item, "sign_out", "退出登录", false, false},
      {Kind::Item, "quit", "退出溪石舟", true, false},
  };
}

platform::TrayConfig tray_config(const platform::RgbaImage& picture) {
  platform::TrayConfig config;
  config.id = "main";
  config.title = "溪石舟";
  config.icon = compose_tray_icon(core::TrayLevel::NotConnected, picture);
  config.tooltip = tray_tooltip({});
  config.menu = tray_menu_items();
  return config;
}

void on_tray_menu_event(const TrayActions& a, const std::string& id) {
  if (id == "new") {
    // The actions are copied into each lambda, so the work keeps its functions after the click
    // handler returns.
    a.run_off_main("tray-new", [a] { a.navigate_console("/contents/new"); });
  } else if (id == "open") {
    a.spawn_reopen("tray-open");
  } else if (id == "reload") {
    a.spawn_reload_console("tray-reload");
  } else if (id == "local") {
    a.run_off_main("tray-local", [a] { a.show_local("/"); });
  } else if (id == "pause") {
    a.spawn_unnamed([a] { a.toggle_pause(); });
  } else if (id == "sign_out") {
    a.spawn_unnamed([a] {
      // The session is checked again on the worker thread; without one, the click brings up window
      // "main" instead.
      if (a.has_session())
        a.tray_sign_out();
      else
        a.show_main();
    });
  } else if (id == "quit") {
    a.quit();
  }
}

void on_tray_activate(const TrayActions& a) { a.spawn_reopen("tray-click"); }

}  // namespace qlm::tray
