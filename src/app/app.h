// The application: what exists from the start of `run` (the platform, the
// compiled-in configuration, the directories, the task pool) and the
// subsystems setup builds once the loop runs. One per process, never
// destroyed: threads keep references into it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/config.h"
#include "base/cancel.h"
#include "base/thread_pool.h"
#include "platform/platform.h"

namespace qlm {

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

struct Subsystems;

class App {
 public:
  App(platform::Platform& platform, Config config, AppPaths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform;
  const Config config;
  const AppPaths paths;
  // Tokens of the running tasks; cancelled at quit.
  CancelSource cancel;
  // Set when the event loop reports Exit.
  std::atomic<bool> exiting{false};
  // Built by setup_app on the main thread; absent before.
  std::unique_ptr<Subsystems> subsystems;
  // Where the page commands that run as tasks run. Declared last, so its
  // workers have finished before anything they use goes away.
  TaskPool tasks;
};

}  // namespace qlm
