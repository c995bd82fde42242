// Waiting for work on the main thread, from any other thread. The wait ends
// when the work has run, or when the main loop has dropped it because the
// loop ended: a dropped task is destroyed unrun, and that wakes the waiter.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include "base/thread.h"
#include "platform/platform.h"

namespace qlm::platform {

// Hands `task` to `post` (which queues it for the main thread, or drops it)
// and waits for `fn`'s value; nothing when the task was dropped. The caller
// must hold no lock that work on the main thread may take.
template <typename F, typename Post>
auto wait_on_main(Post&& post, F fn) -> std::optional<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
  };
  // Wakes the waiter when the task is gone, whether it ran or was dropped.
  struct Finisher {
    std::shared_ptr<Slot> slot;
    ~Finisher() {
      {
        std::lock_guard<std::mutex> g(slot->mu);
        slot->done = true;
      }
      slot->cv.notify_all();
    }
  };
  auto slot = std::make_shared<Slot>();
  auto finisher = std::make_shared<Finisher>();
  finisher->slot = slot;
  post([finisher, fn]() mutable {
    auto v = fn();
    std::lock_guard<std::mutex> g(finisher->slot->mu);
    finisher->slot->value = std::move(v);
  });
  finisher.reset();
  std::unique_lock<std::mutex> lock(slot->mu);
  slot->cv.wait(lock, [&] { return slot->done; });
  return std::move(slot->value);
}

// Runs `fn` on the main thread and gives its value: inline on the main
// thread, otherwise posted and waited for (see wait_on_main).
template <typename F>
auto run_on_main(Platform& platform, F fn) -> std::optional<std::invoke_result_t<F&>> {
  if (on_main_thread()) return fn();
  return wait_on_main([&platform](std::function<void()> task) { platform.post_to_main(std::move(task)); },
                      std::move(fn));
}

}  // namespace qlm::platform
