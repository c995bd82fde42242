/*
 * Counts the group's running threads under one mutex: spawn and spawn_if_none_running raise
 * running_ before starting a thread, and ended() lowers it when the thread finishes or the start
 * fails, waking every waiter. wait() and wait_for() block on one condition variable until the
 * count falls to zero or to a bound. The destructor calls wait(), so a group never goes away while
 * its threads still run.
 */
#include "base/thread_group.h"

#include "base/thread.h"

namespace qlm {

ThreadGroup::~ThreadGroup() { wait(); }

std::string ThreadGroup::spawn(const std::string& name, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Raised before the thread exists, so a thread that ends at once cannot take the count below
    // zero.
    ++running_;
  }
  return start(name, std::move(work));
}

std::string ThreadGroup::spawn_if_none_running(const std::string& name, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Test and increment under one lock, so two callers cannot both start a thread.
    if (running_ > 0) return {};
    ++running_;
  }
  return start(name, std::move(work));
}

std::string ThreadGroup::start(const std::string& name, std::function<void()> work) {
  // Counted down also when the work throws; what it holds goes first.
  std::string err = spawn_tracked_thread(name, std::move(work), [this] { ended(); });
  // A failed start gives back the count taken by the caller.
  if (!err.empty()) ended();
  return err;
}

void ThreadGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return running_ == 0; });
}

bool ThreadGroup::wait_for(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [this, count] { return running_ <= count; });
}

void ThreadGroup::ended() {
  std::lock_guard<std::mutex> g(mu_);
  --running_;
  // All waiters are woken, since wait() and each wait_for() wait for different counts.
  cv_.notify_all();
}

}  // namespace qlm
