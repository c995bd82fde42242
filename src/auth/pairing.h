// The local core's pairing code, sent with a sign-in so the core is paired
// to the same team in one step.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace qlm::core {
class CoreSupervisor;
}

namespace qlm::auth {

struct PairingWaits {
  // Waiting for a core that is still starting: 20 times 500 ms at most.
  int attempts = 20;
  std::chrono::milliseconds pause{500};
  // Ends the waiting early (the sign-in was cancelled).
  std::function<bool()> give_up;
};

// The code when the core is waiting to be paired ("pairing", "revoked" or
// "unpaired"); nothing when it is paired, absent or answers otherwise.
std::optional<std::string> core_pairing_code(core::CoreSupervisor& core, bool renew, const PairingWaits& waits = {});

}  // namespace qlm::auth
