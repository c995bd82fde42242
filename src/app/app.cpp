#include "app/app.h"

#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "app/subsystems.h"
#include "base/log.h"
#include "base/thread.h"
#include "core/supervisor.h"
#include "windows/geometry.h"

namespace qlm {

namespace {

std::optional<std::filesystem::path> env_dir(const char* xdg_var, const char* home_suffix) {
  const char* v = std::getenv(xdg_var);
  // Relative values are invalid by the XDG rules and are ignored.
  if (v && *v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / home_suffix;
  return std::nullopt;
}

std::optional<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

}  // namespace

AppPaths resolve_app_paths(const std::string& identifier) {
  AppPaths p;
  if (auto c = env_dir("XDG_CONFIG_HOME", ".config")) p.config_dir = *c / identifier;
  if (auto s = env_dir("XDG_STATE_HOME", ".local/state")) p.log_dir = *s / identifier / "logs";
  if (auto d = env_dir("XDG_DATA_HOME", ".local/share")) p.data_dir = *d / identifier;
  if (auto c = env_dir("XDG_CACHE_HOME", ".cache")) p.cache_dir = *c / identifier;
  p.exe_path = current_exe();
  return p;
}

namespace {

// What quitting does to this application: the loop, the window geometry and
// the core, once setup has built them.
QuitDeps quit_deps(App& app) {
  QuitDeps d;
  d.request_exit = [&app](int code) { app.platform.request_exit(code); };
  d.spawn = [](const std::string& name, std::function<void()> work) { return spawn_named_thread(name, std::move(work)); };
  d.log = [](std::string_view line) { log_line(line); };
  d.save_geometry = [&app] {
    if (app.subsystems) windows::save_main_window_geometry(app.subsystems->windows);
  };
  d.stop_core = [&app] {
    if (app.subsystems) core::stop_core(app.subsystems->core);
  };
  d.kill_core = [&app] {
    if (!app.subsystems) return;
    app.subsystems->core.stop.store(true, std::memory_order_release);
    core::kill_core(app.subsystems->core);
  };
  // Nothing is torn down: other threads may still be inside the application.
  d.end_process = [](int code) { ::_exit(code); };
  d.now = [] { return std::chrono::steady_clock::now(); };
  d.sleep = [](std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); };
  return d;
}

QuitDeps adjusted(QuitDeps deps, const std::function<void(QuitDeps&)>& adjust) {
  if (adjust) adjust(deps);
  return deps;
}

}  // namespace

App::App(platform::Platform& p, Config c, AppPaths ps, const std::function<void(QuitDeps&)>& adjust_quit)
    : platform(p),
      config(std::move(c)),
      paths(std::move(ps)),
      quit(adjusted(quit_deps(*this), adjust_quit)),
      tasks("command-task", kTaskThreads, kQueuedTasks) {}

App::~App() { cancel.cancel_for_good(); }

void request_restart(App& app, const std::filesystem::path& executable) {
  // Quitting wins: an install that ends after the user chose to quit starts
  // nothing (restart_if_requested looks again, for a quit that comes after).
  if (app.quit.quitting() || app.quit.exiting()) return;
  app.restart_into.set(executable);
  app.platform.request_exit(0);
}

void request_relaunch(App& app) {
  if (app.quit.quitting() || app.quit.exiting()) return;
  app.relaunch.store(true, std::memory_order_release);
  app.platform.request_exit(0);
}

}  // namespace qlm
