// The console monitor's side that others touch: its wake-up channel (the
// monitor thread is connectivity/'s). Wake-ups sent while the monitor is busy
// count once: they end its next pause, not several.
#pragma once

#include "base/wake_channel.h"

namespace qlm::console {

struct MonitorWake {
  WakeChannel wake;

  // Wakes the monitor early.
  void kick() { wake.send(); }
};

}  // namespace qlm::console
