#include "windows/main_window.h"

#include "base/log.h"
#include "console/pages.h"
#include "console/scripts.h"
#include "windows/geometry.h"
#include "windows/windows.h"

namespace qlm::windows {

std::string create_main_window(Windows& w) {
  RestoredGeometry geometry = restore_main_geometry(w);
  platform::WindowSpec spec;
  spec.label = "main";
  spec.page = "shell.html";
  spec.title = "溪石舟";
  spec.width = geometry.width;
  spec.height = geometry.height;
  spec.min_width = 1024;
  spec.min_height = 640;
  spec.position = geometry.position;
  spec.center = !geometry.position.has_value();
  spec.maximized = geometry.maximized;
  spec.visible = false;
  spec.drag_drop_enabled = false;
  spec.user_agent = w.console.webview_user_agent;
  std::string watchdog = console::console_watchdog_script(w.console.console_origin.origin());
  if (!watchdog.empty()) spec.init_scripts.push_back(std::move(watchdog));
  spec.hooks.on_navigation = [&w](const std::string& url) { return on_main_navigation(w, url); };
  spec.hooks.on_new_window = [](const std::string&) {};
  spec.hooks.on_page_load = [&w](platform::PageLoadEvent ev, const std::string& url) {
    on_main_page_load(w, ev, url);
  };
  if (w.main_download) spec.hooks.on_download = w.main_download;
  if (w.main_download_finished) spec.hooks.on_download_finished = w.main_download_finished;
  add_app_menu_keys(w, spec);
  auto created = w.platform.create_window(spec);
  if (!created.ok()) return "创建主窗口失败：" + created.error.message;
  return {};
}

bool on_main_navigation(Windows& w, const std::string& url_text) {
  const bool shell_page_allowed = w.shell_page_allowed.load(std::memory_order_acquire);
  auto url = Url::parse(url_text);
  if (url && same_origin(*url, w.console.console_origin)) return true;
  if (url && console::is_local_page(*url, w.console.local_base) && shell_page_allowed) return true;
  log_line("[shell] 拦下了一次跳转：" + (url ? url->scheme() : std::string()));
  return false;
}

void on_main_page_load(Windows& w, platform::PageLoadEvent event, const std::string& url_text) {
  if (event != platform::PageLoadEvent::Started) return;
  auto url = Url::parse(url_text);
  const bool console = url && same_origin(*url, w.console.console_origin);
  w.console_loaded.store(console, std::memory_order_release);
  if (!console) w.shell_page_allowed.store(false, std::memory_order_release);
}

}  // namespace qlm::windows
