// The application: what exists from the start of `run` (the platform, the
// compiled-in configuration, the directories, the task pool) and the
// subsystems setup builds once the loop runs. One per process, never
// destroyed: threads keep references into it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/quit.h"
#include "base/cancel.h"
#include "base/locked.h"
#include "base/thread_group.h"
#include "base/thread_pool.h"
#include "platform/platform.h"

namespace qlm {

struct AppPaths {
  // $XDG_CONFIG_HOME/<identifier>: holds shell.json.
  std::optional<std::filesystem::path> config_dir;
  // $XDG_STATE_HOME/<identifier>/logs: holds core-stderr.log.
  std::optional<std::filesystem::path> log_dir;
  // $XDG_DATA_HOME/<identifier> and $XDG_CACHE_HOME/<identifier>: the
  // webviews' website data (cookies) and caches.
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> cache_dir;
  // Directory of bundled resources, when the build has one.
  std::optional<std::filesystem::path> resource_dir;
  // The running executable.
  std::optional<std::filesystem::path> exe_path;
};

// Resolves the directories from the environment the XDG way; a directory
// whose base cannot be found (no XDG variable and no HOME) stays unresolved.
AppPaths resolve_app_paths(const std::string& identifier);

class App;

// Ends the event loop for a restart into `executable`: the loop's Exit
// handling runs first (geometry saved, core stopped), then the run routine
// starts it in place of this process. Any thread.
void request_restart(App& app, const std::filesystem::path& executable);
// The same for this version: once Exit has run, it starts again in place of
// this process with the arguments it was started with, less the links this
// run has handled. An installed update's restart wins. Any thread.
void request_relaunch(App& app);

struct Subsystems;

// The pages have a handful of commands in flight at most (a panel refresh
// sends three core calls, the console polls one or two lookups); sixteen
// workers leave room for several 200 s re-checks or self-tests and for the
// 15 s calls that pile up while the core hangs, without a quick call waiting
// behind them. Workers start only when needed and an idle one costs nothing
// but reserved stack. The queue bounds what a page that floods commands can
// hold; beyond it a call is answered as one that could not be started.
inline constexpr size_t kTaskThreads = 16;
inline constexpr size_t kQueuedTasks = 256;

class App {
 public:
  // `adjust_quit` changes what quitting does (tests keep the exit watchdog
  // from ending their process).
  App(platform::Platform& platform, Config config, AppPaths paths,
      const std::function<void(QuitDeps&)>& adjust_quit = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform;
  const Config config;
  const AppPaths paths;
  // Tokens of the running tasks; cancelled at quit.
  CancelSource cancel;
  // Tokens of the tasks window "main" runs for the signed-in user's console;
  // sign-out cancels them (and quit, through `cancel`).
  CancelSource console_cancel{cancel};
  // The arguments the process was started with, after the program's path.
  std::vector<std::string> launch_args;
  // An installed update to start once the loop has ended.
  Locked<std::optional<std::filesystem::path>> restart_into;
  // This version to start again once the loop has ended.
  std::atomic<bool> relaunch{false};
  // Quitting, the Exit run event and the exit watchdog.
  QuitControl quit;
  // Built by setup_app on the main thread; absent before.
  std::unique_ptr<Subsystems> subsystems;
  // Short-lived threads that reach into the application (the scheme's
  // registration): they end before anything they use goes away.
  ThreadGroup threads;
  // Where the page commands that run as tasks run. Declared last, so its
  // workers have finished before anything they use goes away.
  ThreadPool tasks;
};

}  // namespace qlm
