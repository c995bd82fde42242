/*
 * Tokens share a State with their source's current round. cancel() marks that State cancelled and
 * wakes its waiters, and unless the source is cancelled for good it gives the source a fresh State
 * for later tokens. A child source joins its parent's list when built and leaves it when
 * destroyed. Cancelling walks that list under children_mu_ and passes the same kind of cancel
 * down.
 */
#include "base/cancel.h"

namespace qlm {

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->cancelled;
}

bool CancelToken::wait_for(std::chrono::milliseconds limit) const {
  // A default token has no State, so it sleeps out the limit on a private condition variable that
  // nothing notifies, and reports not cancelled.
  if (!state_) {
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, limit);
    return false;
  }
  std::unique_lock<std::mutex> lk(state_->mu);
  // The predicate is checked under the lock before sleeping, so a token already cancelled returns
  // true at once.
  return state_->cv.wait_for(lk, limit, [this] { return state_->cancelled; });
}

CancelSource::CancelSource() : round_(std::make_shared<CancelToken::State>()) {}

CancelSource::CancelSource(CancelSource& parent) : round_(std::make_shared<CancelToken::State>()), parent_(&parent) {
  std::lock_guard<std::mutex> g(parent.children_mu_);
  {
    // A parent already cancelled for good hands out only cancelled tokens;
    // so does its child.
    std::lock_guard<std::mutex> p(parent.mu_);
    for_good_ = parent.for_good_;
  }
  if (for_good_) round_->cancelled = true;
  parent.children_.push_back(this);
}

CancelSource::~CancelSource() {
  if (!parent_) return;
  std::lock_guard<std::mutex> g(parent_->children_mu_);
  std::erase(parent_->children_, this);
}

CancelToken CancelSource::token() {
  std::lock_guard<std::mutex> g(mu_);
  return CancelToken(round_);
}

void CancelSource::cancel() {
  std::shared_ptr<CancelToken::State> old;
  bool for_good;
  {
    std::lock_guard<std::mutex> g(mu_);
    old = round_;
    for_good = for_good_;
    // When cancelled for good, round_ keeps the cancelled State, so every later token() hands out
    // a token that is already cancelled.
    if (!for_good) round_ = std::make_shared<CancelToken::State>();
  }
  {
    std::lock_guard<std::mutex> g(old->mu);
    old->cancelled = true;
  }
  // Waiters recheck `cancelled` under the State's lock, so notifying after the lock is released
  // loses no wake-up.
  old->cv.notify_all();
  std::lock_guard<std::mutex> g(children_mu_);
  for (CancelSource* child : children_) {
    if (for_good)
      child->cancel_for_good();
    else
      child->cancel();
  }
}

void CancelSource::cancel_for_good() {
  {
    std::lock_guard<std::mutex> g(mu_);
    for_good_ = true;
  }
  cancel();
}

}  // namespace qlm
