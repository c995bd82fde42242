#include "app/app.h"

#include <cstdlib>

#include "app/subsystems.h"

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
  p.exe_path = current_exe();
  return p;
}

App::App(platform::Platform& p, Config c, AppPaths ps)
    : platform(p), config(std::move(c)), paths(std::move(ps)), tasks("command-task", kTaskThreads, kQueuedTasks) {}

App::~App() { cancel.cancel_for_good(); }

}  // namespace qlm
