#include "base/thread_pool.h"

#include <system_error>

#include "base/thread.h"

namespace qlm {

TaskPool::TaskPool(std::string thread_name, size_t max_threads)
    : name_(std::move(thread_name)), max_threads_(max_threads == 0 ? 1 : max_threads) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool TaskPool::spawn(std::function<void()> job) {
  std::lock_guard<std::mutex> g(mu_);
  if (idle_ < queue_.size() + 1 && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      // The system has no thread to give; the busy workers take the job later.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void TaskPool::worker() {
  set_current_thread_name(name_);
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping
    auto job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();
    lk.lock();
  }
}

}  // namespace qlm
