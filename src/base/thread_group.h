// Named threads counted until their work returns, so that whoever owns what
// they reach can wait for them before it goes away (only tests take an
// application apart; the process otherwise ends with them running).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace qlm {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  // Waits for the threads still running.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // As spawn_named_thread: empty on success, else the system's error text.
  // A work that throws counts as ended too.
  std::string spawn(const std::string& name, std::function<void()> work);
  // As spawn while none of the group's threads runs; otherwise nothing
  // starts and the answer is empty too (a group of one thread at a time).
  std::string spawn_if_none_running(const std::string& name, std::function<void()> work);
  // Returns once every thread started so far has ended, what its work held
  // released.
  void wait();
  // Waits up to `limit` until at most `count` threads run; false when the
  // limit came first.
  bool wait_for(size_t count, std::chrono::milliseconds limit);

 private:
  std::string start(const std::string& name, std::function<void()> work);
  void ended();

  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
};

}  // namespace qlm
