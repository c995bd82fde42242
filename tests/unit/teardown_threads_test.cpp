// Threads that reach into what a test takes apart end before it goes: a
// thread group's wait, and the threads setup starts. Under ThreadSanitizer a
// thread still at work during the teardown is reported even when this run's
// order happened to be harmless.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <vector>

#include "app/setup.h"
#include "base/thread_group.h"
#include "core_test_support.h"
#include "test_support.h"

namespace qlm {
namespace {

TEST(ThreadGroupTest, WaitReturnsAfterEveryWorkAndWhatItHeldAreGone) {
  constexpr int kThreads = 4;
  // Written by each thread without a lock: only the wait orders them before
  // the reads below.
  std::vector<int> done(kThreads, 0);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  ThreadGroup group;
  for (int i = 0; i < kThreads; ++i)
    ASSERT_EQ(group.spawn("group-test", [&done, i, held] { done[i] = 1; }), "");
  held.reset();
  group.wait();
  EXPECT_EQ(done, std::vector<int>(kThreads, 1));
  EXPECT_TRUE(watched.expired());
  // A group may be used again after a wait.
  ASSERT_EQ(group.spawn("group-test", [&done] { done[0] = 2; }), "");
  group.wait();
  EXPECT_EQ(done[0], 2);
}

// A work that throws has ended too: the wait does not hang on it, and what
// it held is gone.
TEST(ThreadGroupTest, AWorkThatThrowsStillEndsTheWait) {
  test::StderrCapture err;
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watched = held;
  ThreadGroup group;
  ASSERT_EQ(group.spawn("group-thrower", [held] { throw std::runtime_error("boom"); }), "");
  held.reset();
  group.wait();
  EXPECT_TRUE(watched.expired());
  EXPECT_NE(err.text().find("[shell] 线程 group-thrower 出错：boom\n"), std::string::npos);
}

// A group of one thread at a time starts no second thread while its first
// runs, and a next one once it ended; a wait with a limit tells whether the
// count came down.
TEST(ThreadGroupTest, OneAtATimeAndAWaitWithALimit) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> started{0};
  ThreadGroup group;
  ASSERT_EQ(group.spawn_if_none_running("group-one", [&started, opened] {
    ++started;
    opened.wait();
  }), "");
  EXPECT_EQ(group.spawn_if_none_running("group-one", [&started] { ++started; }), "");
  EXPECT_FALSE(group.wait_for(0, std::chrono::milliseconds(0)));
  EXPECT_TRUE(group.wait_for(1, std::chrono::milliseconds(0)));
  gate.set_value();
  ASSERT_TRUE(group.wait_for(0, test::kWaitLimit));
  EXPECT_EQ(started.load(), 1);
  ASSERT_EQ(group.spawn_if_none_running("group-one", [&started] { ++started; }), "");
  group.wait();
  EXPECT_EQ(started.load(), 2);
}

// The scheme's registration runs on a thread of its own that reaches the
// platform through the application; taking the application apart right
// after setup must wait for it.
TEST(AppTeardown, WaitsForTheSchemeRegistrationSetupStarted) {
  // An external core and an answering console keep setup free of child
  // processes and the windows as they are.
  ScopedEnv core_url{"QLM_CORE_URL", std::string("http://127.0.0.1:9")};
  ScopedEnv core_token{"QLM_CORE_TOKEN", std::nullopt};
  test::AnsweringConsole console;
  TempDir dir;
  platform::FakePlatform platform;
  auto start = AppFixture::initial(dir.path(), console.adjust());
  auto app = std::make_unique<App>(platform, std::move(start.first), std::move(start.second));
  set_main_thread_id();
  testing::internal::CaptureStderr();
  const std::string err = setup_app(*app, true);
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(err, "");

  app.reset();
  EXPECT_EQ(platform.url_schemes_impl.registered(), std::vector<std::vector<std::string>>{{"quillmarsh"}});
}

}  // namespace
}  // namespace qlm
