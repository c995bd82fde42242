/*
 * Switches the application between the console in window "main" and the local window while the
 * console cannot be reached, and runs the monitor thread that decides when to switch.
 * start_console_monitor binds MonitorSteps to this Connectivity and runs run_monitor on
 * monitor_thread. fall_back_offline and recover change windows.offline_fallback under switch_mu,
 * so each switch happens once per outage. The destructor calls stop_console_monitor, which
 * cancels, wakes and waits for the thread, so the steps' references to `c` stay valid while it
 * runs.
 */
#include "connectivity/connectivity.h"

#include "auth/entry.h"
#include "base/log.h"
#include "base/thread.h"
#include "commands/events.h"
#include "connectivity/console_monitor.h"

namespace qlm::connectivity {

Connectivity::Connectivity(platform::Platform& p, const console::ConsoleConfig& c, console::MonitorWake& m,
                           auth::SignIn& s, windows::Windows& w)
    : platform(p), monitor_wake(m), sign_in(s), windows(w) {
  // The origin and user agent are copied into the closure when the object is built.
  probe = [target = ProbeTarget{c.console_origin.str(), c.service_user_agent}](const CancelToken& cancel) {
    return probe_console(target, cancel);
  };
}

Connectivity::~Connectivity() { stop_console_monitor(*this); }

bool emit_connectivity(Connectivity& c, bool offline) {
  return c.platform.emit(events::kShellConnectivity, platform::Json{{"offline", offline}}, "local");
}

void fall_back_offline(Connectivity& c) {
  std::lock_guard<std::mutex> g(c.switch_mu);
  // exchange returns the old value, so a second fallback in the same outage returns here.
  if (c.windows.offline_fallback.exchange(true, std::memory_order_acq_rel)) return;
  log_line("[shell] 打不开溪石舟，切到「这台电脑」窗口，后台重试");
  emit_connectivity(c, true);
  auth::set_view(c.sign_in, auth::ShellView::offline());
  auto main = c.platform.get_window("main");
  // A missing window gives nullopt, which counts as hidden below.
  const std::optional<bool> visible = main ? main->is_visible() : std::nullopt;
  windows::show_shell_page(c.windows);
  // Started hidden ("--hidden"), the application stays out of sight.
  if (!visible || !*visible) return;
  main->hide();
  // Recorded so that recover shows "main" again only when the fallback hid it.
  c.windows.main_hidden_by_fallback.store(true, std::memory_order_release);
  windows::spawn_show_local(c.windows, std::nullopt);
}

bool recover(Connectivity& c) {
  // Entry is attempted before the lock is taken; if it fails, the outage goes on and the monitor
  // tries again.
  if (!auth::enter_console(c.sign_in)) return false;
  std::lock_guard<std::mutex> g(c.switch_mu);
  // Not offline: already online, so nothing is emitted and the result is true.
  if (!c.windows.offline_fallback.exchange(false, std::memory_order_acq_rel)) return true;
  log_line("[shell] 溪石舟恢复，回到主窗口");
  emit_connectivity(c, false);
  if (c.windows.main_hidden_by_fallback.exchange(false, std::memory_order_acq_rel)) {
    if (auto local = c.platform.get_window("local")) local->hide();
    windows::show_main(c.windows);
  }
  return true;
}

void start_console_monitor(Connectivity& c) {
  const CancelToken stop = c.stop.token();
  MonitorSteps steps{
      .probe = [&c, stop] { return c.probe(stop); },
      .enter_console = [&c] { return auth::enter_console_outcome(c.sign_in); },
      .fall_back_offline = [&c] { fall_back_offline(c); },
      .recover = [&c] { return recover(c); },
      .offline = [&c] { return c.windows.offline_fallback.load(std::memory_order_acquire); },
      .wait =
          [&c, stop](std::chrono::seconds pause) {
            // Checked before waiting, so an earlier stop does not cost a full pause; checked again
            // after a wake.
            if (stop.cancelled()) return false;
            c.monitor_wake.wake.wait_for(pause);
            return !stop.cancelled();
          },
  };
  // Only one monitor; it counts as ended also when it throws, so the stop at
  // exit waits for it.
  std::string err = c.monitor_thread.spawn_if_none_running(
      "console-monitor", [&c, steps = std::move(steps)] { run_monitor(steps, c.probe_failures); });
  // err is empty both when the thread started and when a monitor was already running.
  if (!err.empty()) fatal("spawn monitor: " + err);
}

void stop_console_monitor(Connectivity& c) {
  // Cancelled before the kick, so the woken monitor sees the stop.
  c.stop.cancel_for_good();
  c.monitor_wake.kick();
  c.monitor_thread.wait();
}

std::vector<Command> commands(Connectivity& c) {
  using platform::IpcAnswer;
  return {
      {.name = "connectivity", .runs = Runs::Inline, .grants = {kLocalWindowGrant},
       .body =
           [&c](const Call& call) {
             call.respond(IpcAnswer::success(
                 platform::Json{{"offline", c.windows.offline_fallback.load(std::memory_order_acquire)}}));
           }},
      {.name = "retry_connect", .runs = Runs::Inline, .grants = {kLocalWindowGrant, kSignInPageGrant},
       .check = Check::LocalWindowOrSignInPage,
       .body =
           [&c](const Call& call) {
             // Only ends the monitor's pause early; the answer comes at once, before any probe
             // runs.
             c.monitor_wake.kick();
             call.respond(IpcAnswer::success(nullptr));
           }},
  };
}

}  // namespace qlm::connectivity
