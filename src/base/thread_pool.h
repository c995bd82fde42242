// A bounded pool of worker threads with a FIFO queue. The command tasks and
// their blocking steps (core and cloud requests of up to 200 s) run here, never
// on the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qlm {

class TaskPool {
 public:
  TaskPool(std::string thread_name, size_t max_threads);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues `job`; a new worker is started while all are busy and the pool is
  // below its size. False when the job cannot run because no worker exists
  // and none can be started.
  bool spawn(std::function<void()> job);

 private:
  void worker();

  const std::string name_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace qlm
