/*
 * Builds the status-bar item once and keeps it current. build_tray stores the icon, a refresher
 * holding the logo, and the actions in a set-once slot. Both refresh functions do nothing until
 * that slot is filled, then act through the refresher.
 */
#include "tray/tray.h"

#include <atomic>

#include "base/log.h"

namespace qlm::tray {

Tray::Tray(platform::Platform& p, const core::StatusPoller& s) : platform(p), poller(s) {}

std::string build_tray(Tray& tray, platform::RgbaImage picture, TrayActions actions) {
  // A second call returns success without building another item.
  if (tray.handles.get()) return {};
  platform::TrayConfig config = tray_config(picture);
  config.on_menu = [actions](const std::string& id) { on_tray_menu_event(actions, id); };
  config.on_activate = [actions] { on_tray_activate(actions); };
  // Said once: desktops without a status-bar host are common, and the item
  // shows by itself when one appears.
  config.on_host = [said = std::make_shared<std::atomic<bool>>(false)](platform::TrayHost host,
                                                                       const std::string& detail) {
    // The flag is shared by every copy of the callback, and Shown never sets it, so only the first
    // report of a missing host is logged.
    if (host == platform::TrayHost::Shown || said->exchange(true)) return;
    log_line("[shell] 状态栏图标暂时无处显示（" + detail + "），程序照常运行");
  };
  auto built = tray.platform.create_tray(std::move(config));
  if (!built.ok()) return "托盘图标创建失败：" + built.error.message;
  auto icon = *built.value;
  tray.handles.set(TrayHandles{icon, std::make_shared<TrayRefresher>(icon, std::move(picture)), std::move(actions)});
  return {};
}

void refresh_tray(Tray& tray) {
  const TrayHandles* h = tray.handles.get();
  if (!h) return;
  h->refresher->refresh(tray.poller.tray_state());
}

void refresh_sign_out_item(Tray& tray) {
  const TrayHandles* h = tray.handles.get();
  if (!h || !h->actions.has_session) return;
  h->refresher->set_sign_out_enabled(h->actions.has_session());
}

}  // namespace qlm::tray
