/*
 * Quitting runs through two paths. quit() asks the loop to exit and, on the first call only,
 * starts a watchdog. on_exit() saves geometry and stops the core. The watchdog polls every 200 ms:
 * after 2 s without Exit it starts one shutdown thread, and at 15 s it kills the core and ends the
 * process.
 */
#include "app/quit.h"

namespace qlm {

using namespace std::chrono_literals;

QuitControl::QuitControl(QuitDeps deps) : deps_(std::move(deps)) {}

void QuitControl::quit() {
  // Only the first caller sees false from the exchange, so racing calls start at most one
  // watchdog.
  if (!quitting_.exchange(true)) {
    std::string err = deps_.spawn("exit-watchdog", [this] { exit_watchdog(); });
    if (!err.empty()) deps_.log("[shell] 起退出保险线程失败：" + err);
  }
  deps_.request_exit(0);
}

void QuitControl::on_exit() {
  exiting_.store(true, std::memory_order_release);
  deps_.save_geometry();
  deps_.stop_core();
}

void QuitControl::exit_watchdog() {
  const auto t0 = deps_.now();
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(deps_.now() - t0);
    const bool exiting = exiting_.load(std::memory_order_acquire);
    if (elapsed >= 15s) {
      deps_.log("[shell] 退出超过 15 秒还没完成，结束核心后直接退出");
      deps_.kill_core();
      deps_.end_process(0);
      return;
    }
    if (elapsed < 2s || exiting || shutdown_started_) {
      deps_.sleep(200ms);
      continue;
    }
    deps_.log("[shell] 点了退出 2 秒还没开始退出（事件循环可能卡住），先请核心停机");
    // Set before spawning so later passes sleep instead of starting another shutdown thread; the
    // 15 s branch still fires.
    shutdown_started_ = true;
    deps_.spawn("exit-shutdown", [this] { run_exit_shutdown(); });
  }
}

void QuitControl::run_exit_shutdown() {
  deps_.save_geometry();
  deps_.stop_core();
  deps_.end_process(0);
}

}  // namespace qlm
