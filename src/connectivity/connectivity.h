// Whether the console can be reached, and what the application shows while
// it cannot: the local window ("这台电脑") stands in for window "main" until
// thread "console-monitor" finds the console again and signs it back in.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "auth/sign_in.h"
#include "base/cancel.h"
#include "base/thread_group.h"
#include "commands/commands.h"
#include "console/monitor_wake.h"
#include "console/origin.h"
#include "platform/platform.h"
#include "windows/windows.h"

namespace qlm::connectivity {

struct Connectivity {
  Connectivity(platform::Platform& platform, const console::ConsoleConfig& console, console::MonitorWake& monitor_wake,
               auth::SignIn& sign_in, windows::Windows& windows);
  // Stops the monitor thread and waits for it (the application keeps its
  // Connectivity for good; tests do not).
  ~Connectivity();
  Connectivity(const Connectivity&) = delete;
  Connectivity& operator=(const Connectivity&) = delete;

  platform::Platform& platform;
  console::MonitorWake& monitor_wake;
  auth::SignIn& sign_in;
  windows::Windows& windows;

  // Probes in a row that found no console; a healthy probe resets it.
  std::atomic<uint32_t> probe_failures{0};
  // Held through the switch to window "local" and through the way back, so
  // the two never interleave ("main" hidden while online, or shown while
  // offline).
  std::mutex switch_mu;
  // Whether the console answers; tests replace it before the monitor starts.
  std::function<bool(const CancelToken&)> probe;

  // The monitor thread's life.
  CancelSource stop;
  ThreadGroup monitor_thread;
};

// "shell://connectivity" to window "local": {"offline": b}.
bool emit_connectivity(Connectivity& c, bool offline);

// Switches to window "local", once per outage: the view goes offline and,
// when window "main" was on screen, it is hidden and "local" opened in its
// place. Off the main thread.
void fall_back_offline(Connectivity& c);

// The console answers again while offline: enters it and, when that worked,
// ends the outage (window "main" comes back when the fallback hid it). True
// when online again.
bool recover(Connectivity& c);

// Starts thread "console-monitor"; ends the process when it cannot start.
void start_console_monitor(Connectivity& c);
// Ends the monitor's wait and its probe, and waits for the thread to end.
void stop_console_monitor(Connectivity& c);

// `connectivity` and `retry_connect`.
std::vector<Command> commands(Connectivity& c);

}  // namespace qlm::connectivity
