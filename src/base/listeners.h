// A subsystem's announcements: it publishes, and the composition root
// connects whoever needs to hear (pages, tray, poller). A lower layer never
// calls up.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace qlm {

template <typename... Args>
class Listeners {
 public:
  using Listener = std::function<void(const Args&...)>;

  void connect(Listener listener) {
    std::lock_guard<std::mutex> g(mu_);
    listeners_.push_back(std::move(listener));
  }

  // Calls every listener in the order they were connected, with no lock
  // held, on the publishing thread.
  void publish(const Args&... args) const {
    std::vector<Listener> now;
    {
      std::lock_guard<std::mutex> g(mu_);
      now = listeners_;
    }
    for (const auto& l : now) l(args...);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
};

}  // namespace qlm
