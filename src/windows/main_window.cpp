/*
 * Builds window "main" and answers its webview hooks. create_main_window makes it hidden, loading
 * shell.html at the restored frame, and ties navigation, new-window, page-load and download hooks
 * to the functions here. The hooks share atomic flags in Windows with windows.cpp. on_page_load
 * keeps console_loaded and shell_page_allowed current, and on_main_navigation reads
 * shell_page_allowed before letting the local pages load.
 */
#include "windows/main_window.h"

#include "base/log.h"
#include "console/pages.h"
#include "console/scripts.h"
#include "windows/geometry.h"
#include "windows/windows.h"

namespace qlm::windows {

std::string create_main_window(Windows& w) {
  RestoredGeometry geometry = restore_main_geometry(w);
  platform::WindowConfig config;
  config.label = "main";
  config.page = "shell.html";
  config.title = "溪石舟";
  config.width = geometry.width;
  config.height = geometry.height;
  config.min_width = 1024;
  config.min_height = 640;
  config.position = geometry.position;
  // The window is centred only when restore_main_geometry found no saved position on a monitor.
  config.center = !geometry.position.has_value();
  config.maximized = geometry.maximized;
  config.visible = false;
  config.user_agent = w.console.webview_user_agent;
  config.web_origin = w.console.console_origin.origin();
  config.init_scripts.push_back(console::console_watchdog_script(w.console.console_origin.origin()));
  config.hooks.on_navigation = [&w](const std::string& url) { return on_main_navigation(w, url); };
  config.hooks.on_outside_navigation = [&w](const std::string& url) { on_outside_navigation(w, url); };
  config.hooks.on_new_window = [&w](const std::string& url) { on_new_window(w, url); };
  config.hooks.on_page_load = [&w](platform::PageLoadEvent ev, const std::string& url) {
    on_page_load(w, ev, url);
  };
  // Download hooks are copied only when Windows holds them, leaving the config's own otherwise.
  if (w.main_download) config.hooks.on_download = w.main_download;
  if (w.main_download_finished) config.hooks.on_download_finished = w.main_download_finished;
  if (w.main_download_progress) config.hooks.on_download_progress = w.main_download_progress;
  add_app_menu_keys(w, config);
  auto created = w.platform.create_window(config);
  if (!created.ok()) return "创建主窗口失败：" + created.error.message;
  return {};
}

platform::NavigationVerdict on_main_navigation(Windows& w, const std::string& url_text) {
  using V = platform::NavigationVerdict;
  // The flag is read once, so one verdict rests on a single value of it.
  const bool shell_page_allowed = w.shell_page_allowed.load(std::memory_order_acquire);
  auto url = Url::parse(url_text);
  if (url) {
    // Console pages are allowed before any scheme test.
    if (same_origin(*url, w.console.console_origin)) return V::Allow;
    const std::string& scheme = url->scheme();
    if (console::is_local_page(*url, w.console.local_base)) {
      // Local pages load only while shell_page_allowed is set; otherwise they fall through to the
      // refusal below.
      if (shell_page_allowed) return V::Allow;
    } else if (scheme == "blob") {
      // The console's own blobs ("blob:https://console/…").
      auto inner = Url::parse(url->path());
      // A blob's path is itself a URL, and only blobs whose inner origin is the console's pass.
      if (inner && same_origin(*inner, w.console.console_origin)) return V::Allow;
    } else if (scheme == "http" || scheme == "https" || scheme == "mailto") {
      // Web and mail addresses get the outside verdict rather than a plain refusal.
      return V::RefuseAsOutside;
    } else if (scheme == "about") {
      if (url->path() == "blank" || url->path() == "srcdoc") return V::Allow;
    }
  }
  // The log names only the scheme, empty when the text did not parse, never the whole address.
  log_line("[shell] 拦下了一次跳转：" + (url ? url->scheme() : std::string()));
  return V::Refuse;
}

void on_new_window(Windows& w, const std::string& url_text) {
  auto url = Url::parse(url_text);
  if (!url) return;
  if (same_origin(*url, w.console.console_origin)) {
    // After the engine has refused the new window, not from inside its
    // question.
    w.platform.post_to_main([&w, target = url->str()] {
      if (auto main = w.platform.get_window("main")) {
        // The shell-page permission is dropped before the window moves to the console page.
        leave_shell_page(w);
        main->navigate(target);
      }
    });
    return;
  }
  const std::string& scheme = url->scheme();
  // Opening in the browser depends on allow_external_open; otherwise the request is dropped
  // without a log line.
  if ((scheme == "http" || scheme == "https" || scheme == "mailto") && allow_external_open(w))
    console::open_in_browser(w.platform, url_text);
}

void on_page_load(Windows& w, platform::PageLoadEvent event, const std::string& url_text) {
  auto url = Url::parse(url_text);
  const bool console = url && same_origin(*url, w.console.console_origin);
  if (event == platform::PageLoadEvent::Started) {
    // exchange returns the previous value, so first is true only for the window's very first
    // Started event.
    const bool first = !w.main_load_started.exchange(true, std::memory_order_acq_rel);
    w.console_loaded.store(console, std::memory_order_release);
    // The console as the first page to start overtook the sign-in page.
    if (!console || first) w.shell_page_allowed.store(false, std::memory_order_release);
    return;
  }
  // "/login", "/login/…" and "/logins" alike: a prefix of the path.
  if (console && url->path().compare(0, 6, "/login") == 0) w.console_login_page_loaded.publish(url_text);
}

}  // namespace qlm::windows
