// Standard error of the process under test: it goes on to where it went, and
// its lines are kept for the checks.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "../support/wait.h"

namespace qlm::test {

class StderrTap {
 public:
  StderrTap() {
    int fds[2];
    if (pipe(fds) != 0) return;
    original_ = dup(2);
    dup2(fds[1], 2);
    close(fds[1]);
    std::thread([this, in = fds[0]] {
      char buf[4096];
      for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
        if (write(original_, buf, size_t(n)) < 0) {
        }
        std::lock_guard<std::mutex> g(mu_);
        text_.append(buf, size_t(n));
        cv_.notify_all();
      }
    }).detach();
  }
  // Waits for a line that begins with `prefix`, written after `from` bytes.
  bool wait_line(const std::string& prefix, size_t from) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, test::kWaitLimit, [&] {
      for (size_t at = text_.find(prefix, from); at != std::string::npos; at = text_.find(prefix, at + 1))
        if (at == 0 || text_[at - 1] == '\n') return true;
      return false;
    });
  }
  std::string text() {
    std::lock_guard<std::mutex> g(mu_);
    return text_;
  }
  size_t size() {
    std::lock_guard<std::mutex> g(mu_);
    return text_.size();
  }

 private:
  int original_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace qlm::test
