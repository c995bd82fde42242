// What the status-bar icon shows of the core: a level and the paused flag.
#pragma once

#include <cstdint>

namespace qlm::core {

enum class TrayLevel : uint8_t {
  Online = 0,
  NotConnected = 1,
  WaitingForYou = 2,
  NeedsAttention = 3,
};

struct TrayState {
  TrayLevel level = TrayLevel::NotConnected;
  bool paused = false;
  bool operator==(const TrayState&) const = default;
};

}  // namespace qlm::core
