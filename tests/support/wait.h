// How long the C++ tests wait for something that is bound to happen: one
// generous limit for all of them, so a small or busy machine makes a test
// slower, never failed. A wait that runs out is a fault, not a slow machine.
#pragma once

#include <chrono>
#include <thread>

namespace qlm::test {

inline constexpr std::chrono::seconds kWaitLimit{90};

// Checks `done` every `step` until it holds or `limit` has passed; whether
// it held.
template <typename Pred>
bool wait_until(Pred&& done, std::chrono::milliseconds limit = kWaitLimit,
                std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace qlm::test
