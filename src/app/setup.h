// Start-up: the run routine and the setup step.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/dev_override.h"
#include "platform/platform.h"
#include "platform/single_instance.h"

namespace qlm {

struct Subsystems;

using PlatformFactory = std::function<std::unique_ptr<platform::Platform>(int* argc, char*** argv)>;

// True when some argument is exactly "--hidden".
bool has_hidden_flag(int argc, char** argv);

// Wires the application's handlers into the platform (assets, page commands,
// window events).
void install_handlers(App& app);

// Connects what the subsystems publish to those who listen: the pages and
// the tray to the core's state, the notification route to the focus of
// window "main", the sign-in page to the sign-in view; and gives the
// sign-in its neighbours.
void connect_subsystems(App& app, Subsystems& s);

// Runs once on the main thread when the loop is ready. Returns an empty
// string on success, else the error that ends the process.
std::string setup_app(App& app, bool hidden);

// The run-event handler: Exit saves the geometry, ends the tasks' waits and
// stops the core.
void on_run_event(App& app, platform::RunEvent event, bool hidden);

// After the loop has ended: unless the user chose to quit, executes this
// version in place of the process, as the watcher of an installed update's
// start (update/trial.h) or, for a restart, as itself. Returns when there is
// nothing to start, or when that failed (logged).
void restart_if_requested(App& app);

// At the start of `run`, when the first argument is update::kTrialFlag: the
// watcher of an update's start. Gives the exit code once the new version
// runs; otherwise this version starts as usual, and the flag is taken out of
// the arguments.
std::optional<int> watch_update_start(int& argc, char** argv, std::chrono::milliseconds bound);

// The webviews keep their cookies and storage in the application's data
// directory, and their caches in its cache directory (private to the user).
void use_website_data(platform::Platform& platform, const AppPaths& paths);

// The run routine; returns the loop's exit code. `dev` comes from the
// executable's own unit: always nothing in the shipped one.
int run(int argc, char** argv, const PlatformFactory& factory, const std::optional<DevOverride>& dev = std::nullopt);

}  // namespace qlm
