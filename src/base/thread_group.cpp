#include "base/thread_group.h"

#include "base/thread.h"

namespace qlm {

ThreadGroup::~ThreadGroup() { wait(); }

std::string ThreadGroup::spawn(const std::string& name, std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++running_;
  }
  // Counted down also when the work throws; what it holds goes first.
  std::string err = spawn_tracked_thread(name, std::move(work), [this] { ended(); });
  if (!err.empty()) ended();
  return err;
}

void ThreadGroup::wait() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return running_ == 0; });
}

void ThreadGroup::ended() {
  std::lock_guard<std::mutex> g(mu_);
  --running_;
  cv_.notify_all();
}

}  // namespace qlm
