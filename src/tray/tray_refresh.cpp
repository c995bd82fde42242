#include "tray/tray_refresh.h"

#include "tray/tray_icon.h"

namespace qlm::tray {

TrayRefresher::TrayRefresher(std::shared_ptr<platform::Tray> tray, platform::RgbaImage picture)
    : tray_(std::move(tray)), picture_(std::move(picture)) {}

void TrayRefresher::refresh(core::TrayState state) {
  std::lock_guard<std::mutex> g(mu_);
  if (generation_ != 0 && failed_->load() == generation_) last_.reset();
  if (last_ == state) return;
  last_ = state;
  const uint64_t generation = ++generation_;
  platform::TrayUpdate update;
  update.icon = compose_tray_icon(state.level, picture_);
  update.tooltip = tray_tooltip(state);
  update.checked = {{"pause", state.paused}};
  // Handed over under the lock so updates reach the tray in this order; the
  // tray only queues them, and `done` takes no lock of ours.
  tray_->update(std::move(update), [failed = failed_, generation](bool applied) {
    if (!applied) failed->store(generation);
  });
}

void TrayRefresher::set_sign_out_enabled(bool enabled) {
  platform::TrayUpdate update;
  update.enabled = {{"sign_out", enabled}};
  tray_->update(std::move(update), nullptr);
}

std::optional<core::TrayState> TrayRefresher::last_applied() const {
  std::lock_guard<std::mutex> g(mu_);
  if (generation_ != 0 && failed_->load() == generation_) return std::nullopt;
  return last_;
}

}  // namespace qlm::tray
