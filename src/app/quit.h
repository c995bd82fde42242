// Quitting: the exit request, the Exit run event, and the watchdog that ends
// the process when the event loop does not.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace qlm {

struct QuitDeps {
  // Asks the event loop to end with this code.
  std::function<void(int code)> request_exit;
  // Starts a named thread: an empty string, else the system's error text.
  std::function<std::string(const std::string& name, std::function<void()> work)> spawn;
  std::function<void(std::string_view line)> log;
  std::function<void()> save_geometry;
  // The orderly stop of the core (when the application state exists).
  std::function<void()> stop_core;
  // Sets the supervisor's stop flag and kills the core (when it exists).
  std::function<void()> kill_core;
  // Ends the process at once (_exit); only tests come back from it.
  std::function<void(int code)> end_process;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class QuitControl {
 public:
  explicit QuitControl(QuitDeps deps);

  // The one way the user quits (tray, menu, Ctrl+Q): the first call starts
  // thread "exit-watchdog"; every call asks the loop to exit with 0.
  void quit();
  // The Exit run event, on the main thread.
  void on_exit();

  // Body of thread "exit-watchdog": 2 s after quit without Exit, thread
  // "exit-shutdown"; 15 s after quit in any case, the core is killed and the
  // process ends with 0.
  void exit_watchdog();
  // Body of thread "exit-shutdown".
  void run_exit_shutdown();

  bool quitting() const { return quitting_.load(); }
  bool exiting() const { return exiting_.load(std::memory_order_acquire); }

 private:
  const QuitDeps deps_;
  std::atomic<bool> quitting_{false};
  std::atomic<bool> exiting_{false};
  bool shutdown_started_ = false;  // the watchdog's own
};

}  // namespace qlm
