#include "app/setup.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app/app_state.h"
#include "app/assets.h"
#include "app/commands.h"
#include "base/log.h"
#include "base/thread.h"
#include "console/origin.h"
#include "core/supervisor.h"
#include "shell/console_scripts.h"
#include "shell/main_window.h"
#include "shell/settings.h"
#include "shell/shell.h"
#include "tray/tray.h"

namespace qlm {

bool has_hidden_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}

Config build_context_on_big_stack() {
  struct Job {
    Config config;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t tid;
  int rc = pthread_create(
      &tid, &attr,
      [](void* arg) -> void* {
        static_cast<Job*>(arg)->config = build_context();
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("build context thread: ") + std::strerror(rc));
  pthread_join(tid, nullptr);
  return job.config;
}

void install_handlers(App& app) {
  auto& platform = app.platform();
  platform.set_default_window_icon(app.config().default_window_icon, 32, 32);
  const std::string csp = app.config().content_security_policy;
  platform.set_asset_handler([csp](const std::string& path) { return serve_asset(asset_table(), csp, path); });
  auto console_origin = Url::parse(app.config().console_origin);
  if (!console_origin) fatal("默认控制台地址");
  auto permissions = std::make_shared<Permissions>(console_origin->origin_root(), app.config().maker_domain);
  platform.set_ipc_handler([&app, permissions](const platform::IpcRequest& req, platform::IpcResponder respond) {
    return handle_ipc(app, *permissions, req, std::move(respond));
  });
  platform.set_window_event_handler(
      [&app](platform::Window& window, platform::WindowEvent& event) { on_window_event(app, window, event); });
}

std::string setup_app(App& app, bool hidden) {
  // 1. Log directory (not created here).
  const auto& log_dir = app.paths().log_dir;
  if (!log_dir) return "无法确定日志目录";

  // 2. Settings: defaults when anything is wrong with the file.
  ShellSettings settings = load_shell_settings(shell_settings_path(app));

  // 3. Launch at login, only while the user wants it.
  if (settings.autostart) {
    auto& autostart = app.platform().autostart();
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

  // 4. The core's handle and the application state, registered first.
  auto supervisor = std::make_shared<core::CoreSupervisor>(*log_dir);
  auto geometry = settings.main_window;
  app.registry().manage(std::make_shared<AppState>(supervisor, std::move(settings)));

  // 5. Console origin and the values derived from it.
  auto console = compute_console_config(app.config().console_origin, app.config().package.version.text());
  if (!console) fatal("默认控制台地址");
  app.registry().manage(std::make_shared<ConsoleConfig>(*console));

  // 6-7. The shell state. The sign-in client and the session store join it
  // once sign-in exists.
  app.registry().manage(
      std::make_shared<Shell>(console->console_origin.origin_root(), nullptr, nullptr, std::move(geometry)));

  // 8. Tray.
  if (auto err = tray::build_tray(app); !err.empty()) return err;
  refresh_sign_out_item(app);

  // 9. Window "main".
  if (auto err = create_main_window(app, *console); !err.empty()) return err;

  // 13. The core.
  core::start_core(app, supervisor);

  // 16. The console monitor's wake-up channel.
  shell_state(app).monitor_waker.set(std::make_shared<WakeChannel>());

  // 17.
  if (!hidden) show_main(app);
  return {};
}

void on_run_event(App& app, platform::RunEvent event, bool hidden) {
  switch (event) {
    case platform::RunEvent::Ready: {
      std::string err = setup_app(app, hidden);
      if (!err.empty()) fatal("setup: " + err);
      break;
    }
    case platform::RunEvent::Exit:
      exiting.store(true, std::memory_order_release);
      save_main_window_geometry(app);
      if (auto state = try_app_state(app)) core::stop_core(*state->core);
      break;
    case platform::RunEvent::Reopen:
      spawn_reopen(app, "reopen");
      break;
  }
}

int run(int argc, char** argv, const PlatformFactory& factory) {
  set_main_thread_id();
  const bool hidden = has_hidden_flag(argc, argv);
  auto platform = factory(&argc, &argv);
  if (!platform) fatal("启动失败：no platform");
  Config config = build_context_on_big_stack();
  AppPaths paths = resolve_app_paths(config.identifier);
  // The application lives until the process ends: threads keep references to
  // it, so it is never destroyed.
  App* app = new App(*platform.release(), std::move(config), std::move(paths));
  install_handlers(*app);
  return app->platform().run([app, hidden](platform::RunEvent ev) { on_run_event(*app, ev, hidden); });
}

}  // namespace qlm
