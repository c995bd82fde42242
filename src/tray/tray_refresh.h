// Keeps the tray's icon, tooltip and pause check mark in line with the core's
// state, applying a state only when it differs from the one last applied.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "core/tray_level.h"
#include "platform/tray.h"

namespace qlm::tray {

class TrayRefresher {
 public:
  // `picture`: the logo the icons are composed from.
  TrayRefresher(std::shared_ptr<platform::Tray> tray, platform::RgbaImage picture);

  // Callable from any thread; never waits for the main thread. The first
  // call always applies. An update the tray reports as failed is applied
  // again by the next call, even for the same state.
  void refresh(core::TrayState state);
  // The "sign_out" item's enabled state.
  void set_sign_out_enabled(bool enabled);
  // The state last handed to the tray; none before the first refresh and
  // after a failed update.
  std::optional<core::TrayState> last_applied() const;

 private:
  const std::shared_ptr<platform::Tray> tray_;
  const platform::RgbaImage picture_;
  mutable std::mutex mu_;
  std::optional<core::TrayState> last_;
  uint64_t generation_ = 0;
  // The generation of the last update that failed (updates finish in order).
  std::shared_ptr<std::atomic<uint64_t>> failed_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace qlm::tray
