#include "base/cancel.h"

namespace qlm {

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, limit);
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, limit, [this] { return state_->cancelled; });
}

CancelSource::CancelSource() : round_(std::make_shared<CancelToken::State>()) {}

CancelToken CancelSource::token() {
  std::lock_guard<std::mutex> g(mu_);
  return CancelToken(round_);
}

void CancelSource::cancel() {
  std::shared_ptr<CancelToken::State> old;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = round_;
    if (!for_good_) round_ = std::make_shared<CancelToken::State>();
  }
  {
    std::lock_guard<std::mutex> g(old->mu);
    old->cancelled = true;
  }
  old->cv.notify_all();
}

void CancelSource::cancel_for_good() {
  {
    std::lock_guard<std::mutex> g(mu_);
    for_good_ = true;
  }
  cancel();
}

}  // namespace qlm
