#include "app/setup.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "app/assets.h"
#include "app/dispatcher.h"
#include "app/entry_points.h"
#include "app/subsystems.h"
#include "auth/entry.h"
#include "connectivity/connectivity.h"
#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "commands/events.h"
#include "console/allow_list.h"
#include "console/origin.h"
#include "core/supervisor.h"
#include "downloads/downloads.h"
#include "downloads/folders.h"
#include "notify/notify_open.h"
#include "platform/single_instance.h"
#include "settings/login_item.h"
#include "settings/settings.h"
#include "tray/tray.h"
#include "update/trial.h"
#include "update/update.h"
#include "windows/behaviour.h"
#include "windows/main_window.h"
#include "windows/windows.h"

namespace qlm {

bool has_hidden_flag(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] && std::strcmp(argv[i], "--hidden") == 0) return true;
  }
  return false;
}

void install_handlers(App& app) {
  auto& platform = app.platform;
  platform.set_default_window_icon(app.config.default_window_icon, 32, 32);
  const std::string csp = app.config.content_security_policy;
  platform.set_asset_handler([csp](const std::string& path) { return serve_asset(asset_table(), csp, path); });
  platform.set_ipc_handler([&app](const platform::IpcRequest& req, platform::IpcResponder respond) {
    return handle_ipc(app, req, std::move(respond));
  });
  platform.set_window_event_handler([&app](platform::Window& window, platform::WindowEvent& event) {
    if (app.subsystems) windows::on_window_event(app.subsystems->windows, window, event);
  });
}

void connect_subsystems(App& app, Subsystems& s) {
  s.core.state_changed.connect([&platform = app.platform](const core::CoreStatus& status) {
    platform.emit(events::kCoreState, core::core_status_json(status));
  });
  s.core.state_changed.connect([&tray = s.tray](const core::CoreStatus&) { tray::refresh_tray(tray); });
  s.windows.main_focused.connect([] { notify::notify_open("notify-focus"); });
  // ---- Sign-in: the page's view, the tray's sign-out item, the window hooks ----
  s.sign_in.view_changed.connect([&platform = app.platform](const auth::ShellView& view) {
    platform.emit(events::kShellView, auth::shell_view_json(view), "main");
  });
  s.sign_in.view_changed.connect([&tray = s.tray](const auth::ShellView&) { tray::refresh_sign_out_item(tray); });
  // The console shows its own login page: the web session is gone.
  s.windows.console_login_page_loaded.connect([&sign_in = s.sign_in](const std::string&) {
    auth::spawn_auto_relogin(sign_in);
  });
  auth::ShellHooks& hooks = s.sign_in.hooks;
  hooks.show_main = [&w = s.windows] { windows::show_main(w); };
  hooks.show_shell_page = [&w = s.windows] { windows::show_shell_page(w); };
  hooks.leave_shell_page = [&w = s.windows] { windows::leave_shell_page(w); };
  hooks.enter_console = [&sign_in = s.sign_in] { return auth::enter_console(sign_in); };
  hooks.fall_back_offline = [&c = s.connectivity] { connectivity::fall_back_offline(c); };
  hooks.refresh_sign_out_item = [&tray = s.tray] { tray::refresh_sign_out_item(tray); };
  hooks.clear_badge = [&platform = app.platform] { platform.set_badge_count(0); };
  // Window "local"'s tasks belong to this computer, not to the user.
  hooks.cancel_tasks = [&cancel = app.console_cancel] { cancel.cancel(); };
  // A keyring that comes (back) gets what it missed.
  app.platform.secret_store().watch([&sign_in = s.sign_in] { auth::on_keyring_changed(sign_in); });
  hooks.allowed_https_url = [domain = app.config.maker_domain](const Url& url) {
    return console::is_allowed_https_url(url, domain);
  };
  // ---- Console notifications and routes ----
  notify::set_route_delivery(
      [&w = s.windows](const std::optional<std::string>& route) { windows::deliver_notification_route(w, route); });
  s.windows.signed_in = [&sign_in = s.sign_in] {
    return auth::current_view(sign_in).phase == auth::ShellView::Phase::SignedIn;
  };
  // ---- Window "main"'s downloads ----
  s.windows.main_download = [&d = s.downloads](const platform::DownloadRequest& r) { return d.on_request(r); };
  s.windows.main_download_finished = [&d = s.downloads](const platform::DownloadFinish& f) { d.on_finished(f); };
  s.windows.main_download_progress = [&d = s.downloads](uint64_t id) { d.on_progress(id); };
  // ---- Status poller, tray, application menu ----
  s.poller.polled.connect([&tray = s.tray] { tray::refresh_tray(tray); });
  s.poller.pause_changed.connect([&platform = app.platform] { platform.emit(events::kCoreChanged, nullptr); });
  s.windows.app_menu_chosen.connect([&app](const std::string& id) { on_app_menu_event(app, id); });
}

std::string setup_app(App& app, bool hidden) {
  // The core's error log goes here; it is created when the core starts.
  if (!app.paths.log_dir) return "无法确定日志目录";

  // The user's settings: the defaults when anything is wrong with the file.
  settings::Settings loaded = settings::load(settings_file(app.paths));

  // Launch at login, only while the user wants it.
  settings::bring_login_item_in_line(app.platform.autostart(), loaded.autostart);

  // The console origin is compiled in and always parses.
  auto console = console::compute_console_config(app.config.console_origin, app.config.package.version.text());
  if (!console) fatal("默认控制台地址");

  // The subsystems, in order. Nothing runs on them yet: no window, no thread.
  app.subsystems = std::make_unique<Subsystems>(app, std::move(loaded), std::move(*console));
  Subsystems& s = *app.subsystems;
  connect_subsystems(app, s);

  // The tray first, so the window and the core find it.
  platform::RgbaImage picture{kTrayPictureSide, kTrayPictureSide, app.config.tray_picture};
  if (auto err = tray::build_tray(s.tray, std::move(picture), tray_actions(app)); !err.empty()) return err;
  tray::refresh_sign_out_item(s.tray);

  // Window "main", hidden on the sign-in page until the end of setup.
  if (auto err = windows::create_main_window(s.windows); !err.empty()) return err;

  // ---- Deep links ----
  // The desktop sends links to this executable; the ones this launch
  // carries go on now that their windows exist.
  register_url_schemes(app);
  hand_on_launch_links(app);

  // ---- Global shortcut ----
  if (auto err = register_new_content_shortcut(app); !err.empty()) log_line("[shell] 快捷键注册失败：" + err);

  // The core, which announces its state from now on.
  core::start_core(s.core);

  // ---- Status poller: supervised and external cores alike ----
  if (auto err = s.poller.start(); !err.empty()) fatal("spawn poller: " + err);

  // New versions: looked for in the background.
  s.update.start_notice();

  // ---- Console monitor ----
  // Its first cycle enters the console (or shows the sign-in page), off the
  // main thread: it reads the keyring and asks the cloud.
  connectivity::start_console_monitor(s.connectivity);

  if (!hidden) windows::show_main(s.windows);
  // Set up: an update on trial has shown that it starts, and what earlier
  // updates left behind goes.
  if (app.paths.exe_path) update::confirm_and_clean_up(*app.paths.exe_path);
  // What a crash or a kill left of downloads and of update downloads goes;
  // what any running process uses stays. The environment is read here.
  run_off_main_thread("stale-cleanup", [sources = downloads::FolderSources::from_environment(),
                                        parent = update::download_dir_parent(s.update.updater().config())] {
    downloads::remove_stale_staging(sources);
    update::remove_stale_download_dirs(parent);
  });
  return {};
}

// Within the quit's 15 s, beside stopping the core.
constexpr std::chrono::seconds kQuitRefreshWait{8};

void on_run_event(App& app, platform::RunEvent event, bool hidden) {
  switch (event) {
    case platform::RunEvent::Ready: {
      std::string err = setup_app(app, hidden);
      if (!err.empty()) fatal("setup: " + err);
      break;
    }
    case platform::RunEvent::Exit:
      // The answers of running tasks have nowhere to go any more.
      app.cancel.cancel_for_good();
      // The update notice's wait ends too.
      if (app.subsystems) app.subsystems->update.stop();
      // A refresh under way has rotated the token at the service: its
      // answer is kept before the process ends, or the next start would
      // send the old token and lose the session.
      if (app.subsystems && !app.subsystems->sign_in.session.settle_refresh(kQuitRefreshWait))
        log_line("[auth] 退出时换发登录凭据还没有回音，不再等了");
      // Saves the geometry and stops the core; the watchdog sees it.
      app.quit.on_exit();
      break;
    case platform::RunEvent::Reopen:
      if (app.subsystems) windows::spawn_reopen(app.subsystems->windows, "reopen");
      break;
  }
}

void use_website_data(platform::Platform& platform, const AppPaths& paths) {
  if (!paths.data_dir || !paths.cache_dir) return;
  // The console's cookies and storage are this user's alone.
  if (make_private_dirs(*paths.data_dir) != 0 || make_private_dirs(*paths.cache_dir) != 0 ||
      !platform.use_website_data_dirs(paths.data_dir->string(), paths.cache_dir->string()))
    log_line("[shell] 网页数据目录用不了，Cookie 只留在内存里");
}

std::optional<int> watch_update_start(int& argc, char** argv, std::chrono::milliseconds bound) {
  if (argc < 2 || argv[1] != update::kTrialFlag) return std::nullopt;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (!ec && update::watch_trial(exe, args, bound) == update::TrialOutcome::Confirmed) return 0;
  // This version starts again, as it was started before the update.
  std::copy(argv + 2, argv + argc + 1, argv + 1);
  --argc;
  return std::nullopt;
}

int run(int argc, char** argv, const PlatformFactory& factory, const std::optional<DevOverride>& dev) {
  set_main_thread_id();
  // ---- An update's first start, watched by this (the previous) version ----
  if (auto code = watch_update_start(argc, argv, update::kTrialBound)) return *code;
  const bool hidden = has_hidden_flag(argc, argv);
  // ---- One instance per user: a later launch hands over and ends ----
  std::unique_ptr<platform::InstanceServer> instance;
  if (auto code = platform::claim_single_instance(kIdentifier, {argv + std::min(argc, 1), argv + argc}, instance))
    return *code;
  auto platform = factory(&argc, &argv);
  if (!platform) fatal("启动失败：no platform");
  Config config = build_context();
  if (dev) apply_dev_override(*dev, config, *platform);
  AppPaths paths = resolve_app_paths(config.identifier);
  use_website_data(*platform, paths);
  // The application lives until the process ends: threads keep references to
  // it, so it is never destroyed.
  App* app = new App(*platform.release(), std::move(config), std::move(paths));
  app->launch_args.assign(argv + std::min(argc, 1), argv + argc);
  install_handlers(*app);
  if (instance) {
    // Later launches are heard from now on; their arguments wait on the main
    // queue until setup has run. The server lives as long as the process.
    instance->listen([app](std::function<void()> fn) { app->platform.post_to_main(std::move(fn)); },
                     [app](std::vector<std::string> args) { on_second_instance(*app, args); });
    instance.release();
  }
  const int code = app->platform.run([app, hidden](platform::RunEvent ev) { on_run_event(*app, ev, hidden); });
  restart_if_requested(*app);
  return code;
}

void restart_if_requested(App& app) {
  const auto executable = app.restart_into.get();
  const bool relaunch = app.relaunch.load(std::memory_order_acquire);
  // Quitting wins over an install that finished meanwhile: the update on
  // trial is dropped at the next start and offered again.
  if ((!executable && !relaunch) || app.quit.quitting()) return;
  if (!app.paths.exe_path) {
    log_line(executable ? "[shell] 不知道本程序在哪里，没有启动新版本" : "[shell] 不知道本程序在哪里，没有重新启动");
    return;
  }
  std::vector<std::string> args;
  // For an update this version becomes the watcher of the new one's start
  // (update/trial.h).
  if (executable) args.emplace_back(update::kTrialFlag);
  // This version has acted on the launch's links; the next must not again.
  for (auto& arg : links::without_deep_links(app.launch_args, app.config.deep_link_schemes))
    args.push_back(std::move(arg));
  const std::string err = app.platform.restart().exec(*app.paths.exe_path, args);
  log_line(executable ? "[shell] 没能启动新版本（" + executable->string() + "）：" + err
                      : "[shell] 没能重新启动：" + err);
}

}  // namespace qlm
