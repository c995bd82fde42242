// The console monitor's side that others touch: its wake-up channel. The
// monitor thread itself comes with the connectivity fallback.
#pragma once

#include "base/wake_channel.h"

namespace qlm::console {

struct Monitor {
  WakeChannel wake;

  // Wakes the monitor early.
  void kick() { wake.send(); }
};

}  // namespace qlm::console
