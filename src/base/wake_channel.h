// A channel of empty messages: senders wake one waiting receiver early.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qlm {

class WakeChannel {
 public:
  void send() {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++pending_;
    }
    cv_.notify_one();
  }
  // Waits until a message arrives or the time runs out; true when woken.
  // Messages sent meanwhile are all consumed by one wake-up.
  bool wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    bool woken = cv_.wait_for(lk, timeout, [this] { return pending_ > 0; });
    pending_ = 0;
    return woken;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  unsigned pending_ = 0;
};

}  // namespace qlm
