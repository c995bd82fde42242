// Everything setup builds, in the order it is built: each member may use the
// members above it, so a missing subsystem is a build error, not a runtime
// surprise. Built once on the main thread and kept until the process ends.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/app.h"
#include "app/dispatcher.h"
#include "auth/client.h"
#include "auth/sign_in.h"
#include "connectivity/connectivity.h"
#include "console/monitor_wake.h"
#include "console/origin.h"
#include "core/status_poller.h"
#include "core/supervisor.h"
#include "downloads/downloads.h"
#include "settings/settings.h"
#include "tray/tray.h"
#include "update/update.h"
#include "windows/windows.h"

namespace qlm {

struct Subsystems {
  Subsystems(App& app, settings::Settings loaded, console::ConsoleConfig console);
  // Ends the poller's, the monitor's and the sign-in's threads before the
  // members they reach go away (only tests take an application apart).
  ~Subsystems();
  Subsystems(const Subsystems&) = delete;
  Subsystems& operator=(const Subsystems&) = delete;

  App& app;
  settings::SettingsStore settings;
  core::CoreSupervisor core;
  // Thread "status-poller" and the core's last status.
  core::StatusPoller poller;
  const console::ConsoleConfig console;
  console::MonitorWake monitor_wake;
  auth::DesktopAuthClient auth_client;
  auth::SignIn sign_in;
  // Window "main"'s downloads (setup hands the window its hooks).
  downloads::Downloads downloads;
  windows::Windows windows;
  // Thread "console-monitor" and the offline fallback.
  connectivity::Connectivity connectivity;
  tray::Tray tray;
  update::Update update;
  // Every page command, bound to the subsystems above.
  const Dispatcher dispatcher;
};

// shell.json in the configuration directory, when that is known.
std::optional<std::filesystem::path> settings_file(const AppPaths& paths);

// The updater's settings from the compiled-in configuration.
update::UpdaterConfig updater_config(const App& app);

// The rows of every page command of the application and of the framework.
std::vector<Command> all_commands(Subsystems& s);

}  // namespace qlm
