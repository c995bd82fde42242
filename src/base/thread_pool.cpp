#include "base/thread_pool.h"

#include "base/thread.h"

namespace qlm {

ThreadPool::ThreadPool(std::string thread_name, size_t max_threads, size_t max_queued, ThreadStarter start)
    : name_(std::move(thread_name)),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      max_queued_(max_queued),
      start_(start ? std::move(start) : ThreadStarter(spawn_named_thread)) {}

ThreadPool::~ThreadPool() {
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lk, [this] { return threads_ == 0; });
}

bool ThreadPool::submit(std::function<void()> job) {
  std::unique_lock<std::mutex> lk(mu_);
  // Running and waiting jobs together: a job handed to a worker that has not
  // taken it yet still counts once.
  if (queue_.size() + running_ >= max_threads_ + max_queued_) return false;
  if (idle_ <= queue_.size() && threads_ < max_threads_) {
    ++threads_;
    lk.unlock();
    const bool started = start_(name_, [this] { worker(); }).empty();
    lk.lock();
    if (!started) {
      --threads_;
      done_cv_.notify_all();
      // The system has no thread to give; busy workers take the job later.
      if (threads_ == 0) return false;
    }
  }
  queue_.push_back(std::move(job));
  work_cv_.notify_one();
  return true;
}

size_t ThreadPool::threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return threads_;
}

void ThreadPool::worker() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    ++idle_;
    work_cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) break;  // stopping, and nothing left to do
    auto job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    // A job that throws is logged; the worker goes on with the next one.
    run_catching(name_, job);
    job = nullptr;
    lk.lock();
    --running_;
  }
  // The last touch of the pool, under its lock: the destructor may go on
  // as soon as it is released.
  --threads_;
  done_cv_.notify_all();
}

}  // namespace qlm
