/*
 * Builds the hidden "main" window from the restored geometry and controls what it may load.
 * Navigation to the console's origin is always allowed. The application's own pages pass only
 * while shell_page_allowed holds. The page-load hook clears that flag as soon as any page off the
 * console origin starts loading, including the first shell page. The two hooks share that flag and
 * console_loaded through the registered Shell, using acquire and release ordering.
 */
#include "shell/main_window.h"

#include "app/app.h"
#include "base/log.h"
#include "base/thread.h"
#include "shell/console_scripts.h"
#include "shell/navigation.h"
#include "shell/settings.h"
#include "shell/shell.h"

namespace qlm {

std::string create_main_window(App& app, const ConsoleConfig& console) {
  RestoredGeometry geometry = restore_main_geometry(app);
  platform::WindowSpec spec;
  spec.label = "main";
  spec.page = "shell.html";
  spec.title = "溪石舟";
  spec.width = geometry.width;
  spec.height = geometry.height;
  spec.min_width = 1024;
  spec.min_height = 640;
  spec.position = geometry.position;
  // Centred only when no saved position survived the monitor check in restore_main_geometry.
  spec.center = !geometry.position.has_value();
  spec.maximized = geometry.maximized;
  spec.visible = false;
  spec.drag_drop_enabled = false;
  spec.user_agent = console.webview_user_agent;
  std::string watchdog = console_watchdog_script(console.console_origin.origin());
  // An empty script is skipped rather than injected.
  if (!watchdog.empty()) spec.init_scripts.push_back(std::move(watchdog));
  spec.hooks.on_navigation = [&app](const std::string& url) { return on_main_navigation(app, url); };
  spec.hooks.on_new_window = [](const std::string&) {};
  spec.hooks.on_page_load = [&app](platform::PageLoadEvent ev, const std::string& url) {
    on_main_page_load(app, ev, url);
  };
  auto created = app.platform().create_window(spec);
  if (!created.ok()) return "创建主窗口失败：" + created.error.message;
  return {};
}

bool on_main_navigation(App& app, const std::string& url_text) {
  auto& shell = shell_state(app);
  const bool shell_page_allowed = shell.shell_page_allowed.load(std::memory_order_acquire);
  auto url = Url::parse(url_text);
  if (url && same_origin(*url, shell.console_base)) return true;
  if (url && is_local_page(*url, shell.local_base) && shell_page_allowed) return true;
  // Only the scheme is logged, never the rest of the URL.
  log_line("[shell] 拦下了一次跳转：" + (url ? url->scheme() : std::string()));
  return false;
}

void on_main_page_load(App& app, platform::PageLoadEvent event, const std::string& url_text) {
  auto& shell = shell_state(app);
  if (event != platform::PageLoadEvent::Started) return;
  auto url = Url::parse(url_text);
  const bool console = url && same_origin(*url, shell.console_base);
  shell.console_loaded.store(console, std::memory_order_release);
  if (!console) shell.shell_page_allowed.store(false, std::memory_order_release);
}

}  // namespace qlm
