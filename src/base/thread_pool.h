// A bounded pool of named worker threads with a bounded FIFO queue. Workers
// start as work arrives, up to the pool's size, and then wait for more; work
// beyond the queue's size is refused rather than kept without limit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace qlm {

class ThreadPool {
 public:
  // Starts a detached thread named `name` running `work`: the system's error
  // text, or empty on success (spawn_named_thread).
  using ThreadStarter = std::function<std::string(const std::string& name, std::function<void()> work)>;

  ThreadPool(std::string thread_name, size_t max_threads, size_t max_queued, ThreadStarter start = {});
  // Lets the workers finish the queued work, then waits for them to end.
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues `job`; a new worker is started while all are busy and the pool is
  // below its size. False, and `job` is dropped, when `max_queued` jobs wait
  // behind a full pool, or when no worker exists and none can be started.
  // An exception the job lets escape is logged with the workers' name; the
  // worker goes on. Whoever owns an answer for the job gives it itself.
  bool submit(std::function<void()> job);

  size_t threads() const;

 private:
  void worker();

  const std::string name_;
  const size_t max_threads_;
  const size_t max_queued_;
  const ThreadStarter start_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> queue_;
  size_t threads_ = 0;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace qlm
