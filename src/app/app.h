// The application handle: the platform, the compiled-in configuration, the
// resolved directories, the shared-state registry and the task pools. One per
// process; everything that runs later reaches the state through it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

#include "app/config.h"
#include "app/state_registry.h"
#include "base/thread_pool.h"
#include "platform/platform.h"

namespace qlm {

// Set when the event loop reports Exit.
extern std::atomic<bool> exiting;

struct AppPaths {
  // $XDG_CONFIG_HOME/<identifier>: holds shell.json.
  std::optional<std::filesystem::path> config_dir;
  // $XDG_STATE_HOME/<identifier>/logs: holds core-stderr.log.
  std::optional<std::filesystem::path> log_dir;
  // Directory of bundled resources, when the build has one.
  std::optional<std::filesystem::path> resource_dir;
  // The running executable.
  std::optional<std::filesystem::path> exe_path;
};

// Resolves the directories from the environment the XDG way; a directory
// whose base cannot be found (no XDG variable and no HOME) stays unresolved.
AppPaths resolve_app_paths(const std::string& identifier);

class App {
 public:
  App(platform::Platform& platform, Config config, AppPaths paths);
  ~App();

  platform::Platform& platform() { return platform_; }
  const Config& config() const { return config_; }
  const AppPaths& paths() const { return paths_; }
  StateRegistry& registry() { return registry_; }

  // Command tasks.
  TaskPool& tasks() { return *tasks_; }
  // Blocking steps of the tasks: long network waits.
  TaskPool& blocking() { return *blocking_; }

 private:
  platform::Platform& platform_;
  Config config_;
  AppPaths paths_;
  StateRegistry registry_;
  std::unique_ptr<TaskPool> tasks_;
  std::unique_ptr<TaskPool> blocking_;
};

}  // namespace qlm
