// The console monitor's cycle: probe the console, enter it on the first
// healthy probe, fall back to the local window while it cannot be reached,
// and come back when it can; pauses of 30 s while online and of 3, 6, 12,
// 24, then 30 s during an outage.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "auth/entry.h"
#include "base/cancel.h"

namespace qlm::connectivity {

// The pause after each cycle.
class Backoff {
 public:
  // During an outage 3, 6, 12, 24, then 30 s; otherwise 30 s, and the
  // outage's sequence stays where it was.
  std::chrono::seconds pause(bool offline);
  // Back to 3 s (the outage ended).
  void reset() { next_ = 3; }

 private:
  int next_ = 3;
};

// What one cycle does, as the monitor thread runs it (tests script them).
struct MonitorSteps {
  std::function<bool()> probe;  // the console answered
  std::function<auth::EntryOutcome()> enter_console;
  std::function<void()> fall_back_offline;
  std::function<bool()> recover;  // true: online again
  std::function<bool()> offline;  // the fallback is in force
  // Waits up to the pause; false: the monitor is to stop.
  std::function<bool(std::chrono::seconds)> wait;
};

// The pause while the keyring cannot yet tell whether a session is stored.
inline constexpr std::chrono::seconds kKeyringRetry{2};

// Runs cycles until `wait` answers false.
void run_monitor(const MonitorSteps& steps, std::atomic<uint32_t>& probe_failures);

struct ProbeTarget {
  std::string url;         // the console's base
  std::string user_agent;  // the sign-in client's
};

inline constexpr int kMaxProbeRedirects = 5;

// HEAD to the console: healthy is any answer below 500 after at most five
// redirects, within 6 s to connect and 10 s for the whole; no answer, a
// sixth redirect or a status from 500 on is a failure.
bool probe_console(const ProbeTarget& target, const CancelToken& cancel);

}  // namespace qlm::connectivity
