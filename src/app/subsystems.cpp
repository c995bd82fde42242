/*
 * Builds the Subsystems aggregate from the App and takes it down again. The constructor creates
 * each member from the App's paths, config and platform, and from members built earlier: the
 * poller from the core, the sign-in from the console and the core, connectivity from the sign-in
 * and the windows. It ends with the dispatcher over all_commands. The poller, the downloads and
 * the update notice share one desktop-notification wrapper that also marks the notification as
 * shown. The destructor stops the threads that reach into members while those members still exist.
 */
#include "app/subsystems.h"

#include "accounts/accounts.h"
#include "app/app.h"
#include "app/framework_commands.h"
#include "console/info_commands.h"
#include "core/commands.h"
#include "notify/notify_open.h"
#include "reference/reference.h"
#include "settings/commands.h"
#include "update/commands.h"
#include "windows/commands.h"

namespace qlm {

// Returns nullopt when the configuration directory is unknown; otherwise the settings file name is
// joined under that directory.
std::optional<std::filesystem::path> settings_file(const AppPaths& paths) {
  if (!paths.config_dir) return std::nullopt;
  return *paths.config_dir / settings::kFileName;
}

namespace {

// A notification of the application's own to the desktop, marked as shown:
// a later return to the application then opens no route.
std::function<void(const std::string&, const std::string&)> desktop_notify(platform::Platform& platform) {
  return [&platform](const std::string& title, const std::string& body) {
    platform.notifier().show(title, body);
    notify::mark_notification_shown();
  };
}

// The poller asks this supervisor's core; its notifications are the
// desktop's.
core::StatusPoller::Deps poller_deps(platform::Platform& platform, core::CoreSupervisor& sup) {
  // Starts from the supervisor's own deps and replaces only the notify callback.
  auto d = core::StatusPoller::supervisor_deps(sup);
  d.notify = desktop_notify(platform);
  return d;
}

// Downloads go where the environment says; their notifications are the
// desktop's.
downloads::DownloadsEnv downloads_env(platform::Platform& platform) {
  auto env = downloads::DownloadsEnv::from_environment();
  env.notify = desktop_notify(platform);
  return env;
}

}  // namespace

// Members are initialized in declaration order, not list order. Uses such as console in
// auth_client (the member, already filled from c) and monitor_wake in windows (default-built,
// absent from this list) are valid only because those members are declared earlier. The update
// hooks capture this and read the settings each time they run.
Subsystems::Subsystems(App& a, settings::Settings loaded, console::ConsoleConfig c)
    : app(a),
      settings(settings_file(a.paths), std::move(loaded)),
      core(a.paths.log_dir.value_or(std::filesystem::path()),
           core::CoreLaunch{a.config.package.version.text(), a.paths.resource_dir, a.paths.exe_path}),
      poller(poller_deps(a.platform, core)),
      console(std::move(c)),
      auth_client(auth::ClientSettings{console.desktop_auth_base, console.service_user_agent}),
      sign_in(a.platform, console, core, auth_client, a.platform.secret_store()),
      downloads(downloads_env(a.platform)),
      windows(a.platform, console, settings, monitor_wake, sign_in.pending_route),
      connectivity(a.platform, console, monitor_wake, sign_in, windows),
      tray(a.platform, poller),
      update(updater_config(a),
             update::UpdateHooks{
                 .read_channel = [this] { return settings.copy().update_channel; },
                 .restart_into = [&a](const std::filesystem::path& executable) { request_restart(a, executable); },
                 .announce = desktop_notify(a.platform)}),
      dispatcher(all_commands(*this), console, a.tasks, a.cancel, a.console_cancel) {}

// The body runs before any member is destroyed, so these threads stop while settings, core,
// windows and the rest are still alive.
Subsystems::~Subsystems() {
  poller.stop();
  connectivity::stop_console_monitor(connectivity);
  auth::end_sign_in_threads(sign_in);
}

update::UpdaterConfig updater_config(const App& app) {
  update::UpdaterConfig c;
  c.update_host = app.config.update_host;
  c.public_key = app.config.updater_public_key;
  c.running_version = app.config.package.version.text();
  // An unknown executable path becomes an empty path here, not an absent one.
  c.executable = app.paths.exe_path.value_or(std::filesystem::path());
  return c;
}

// Concatenates each module's rows in this fixed order; nothing here removes duplicate commands.
std::vector<Command> all_commands(Subsystems& s) {
  std::vector<Command> all;
  auto add = [&all](std::vector<Command> rows) {
    for (auto& row : rows) all.push_back(std::move(row));
  };
  add(core::commands(s.core));
  add(reference::commands(s.core));
  add(accounts::commands(s.core));
  add(connectivity::commands(s.connectivity));
  // The info sources are callbacks, so core readiness and the cached status are read when a
  // command runs, not at build time.
  add(console::info_commands(console::InfoDeps{
      .sources = {.core_ready = [&core = s.core] { return core::core_snapshot(core).phase == core::CorePhase::Ready; },
                  .cached_status = [&poller = s.poller] { return poller.cached_status(); },
                  .device = [] { return platform::device_info(); },
                  .app_version = s.app.config.package.version.text()},
      .platform = s.app.platform,
      .product_domain = s.app.config.maker_domain}));
  add(windows::commands(s.windows));
  add(settings::commands(s.settings, s.app.platform.autostart(), s.app.config.package.version.text()));
  add(auth::commands(s.sign_in));
  // Notification commands suppress repeats through the poller's dedupe check on a key.
  add(notify::commands({s.app.platform, [&poller = s.poller](const std::string& key) { return poller.dedupe(key); }}));
  add(update::commands(s.update.updater()));
  // restart stays an empty function when the executable path is unknown, since a relaunch needs
  // that path; framework_commands receives it either way.
  std::function<void()> restart;
  if (s.app.paths.exe_path) restart = [&app = s.app] { request_relaunch(app); };
  add(framework_commands(s.app.platform, s.app.config.maker_domain, std::move(restart)));
  return all;
}

}  // namespace qlm
