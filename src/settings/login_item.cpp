/*
 * Makes the login item match the saved setting at start-up: removes it when unwanted, and when
 * wanted recreates it only if the check reports it absent. Failures are logged, never returned, so
 * start-up goes on.
 */
#include "settings/login_item.h"

#include "base/log.h"

namespace qlm::settings {

void bring_login_item_in_line(platform::Autostart& autostart, bool wanted) {
  if (!wanted) {
    auto removed = autostart.disable();
    if (!removed.ok()) log_line("[shell] 开机启动：删不掉启动项（" + removed.error.message + "），下次启动再试");
    return;
  }
  auto in_place = autostart.is_enabled();
  if (!in_place.ok()) {
    log_line("[shell] 开机启动：核对失败（" + in_place.error.message + "），下次启动再试");
  } else if (!*in_place.value) {
    auto enabled = autostart.enable();
    if (enabled.ok())
      log_line("[shell] 开机启动：设置是开的，系统里缺了启动项，已补上");
    else
      log_line("[shell] 开机启动：核对失败（" + enabled.error.message + "），下次启动再试");
  }
}

}  // namespace qlm::settings
