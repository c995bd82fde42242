#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "platform/fake/fake_platform.h"
#include "platform/main_thread.h"

namespace qlm::platform {
namespace {

TEST(MainThreadWait, RunsWhenTheLoopTakesTheTask) {
  set_main_thread_id();  // the test runner's thread is the main thread
  FakePlatform platform;
  std::promise<std::optional<int>> got;
  std::thread worker([&] { got.set_value(run_on_main(platform, [] { return 7; })); });
  auto future = got.get_future();
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) platform.pump();
  EXPECT_EQ(future.get(), 7);
  worker.join();
  // On the main thread the work runs inline.
  EXPECT_EQ(run_on_main(platform, [] { return 8; }), 8);
}

TEST(MainThreadWait, EndsWhenTheLoopDropsTheTask) {
  set_main_thread_id();
  FakePlatform platform;
  bool ran = false;
  std::promise<std::optional<int>> got;
  std::thread worker([&] {
    got.set_value(run_on_main(platform, [&] {
      ran = true;
      return 7;
    }));
  });
  // Whether the task was queued and then dropped, or refused at once: the
  // waiter learns that it will never run.
  platform.end_loop();
  EXPECT_EQ(got.get_future().get(), std::nullopt);
  worker.join();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(platform.post_to_main([] {}));
}

}  // namespace
}  // namespace qlm::platform
