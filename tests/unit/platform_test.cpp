#include <chrono>
#include <fstream>
#include <string>
#include <vector>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "platform/drawing.h"
#include "platform/fake/fake_platform.h"
#include "platform/main_thread.h"
#include "test_support.h"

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

TEST(SoftwareGl, ARenderNodeOrMesasWordDecides) {
  struct Case {
    const char* what;
    std::vector<std::string> nodes;  // files made in the DRM directory; "-" for no directory at all
    const char* forced;              // LIBGL_ALWAYS_SOFTWARE
    bool software;
  };
  const Case cases[] = {
      {"no directory (a container)", {"-"}, nullptr, true},
      {"a card but no render node", {"card0"}, nullptr, true},
      {"a render node", {"card0", "renderD128"}, nullptr, false},
      {"a render node, software asked for", {"renderD128"}, "1", true},
      {"a render node, software turned off", {"renderD128"}, "0", false},
      {"a render node, software turned off in words", {"renderD128"}, "False", false},
      {"a render node, software asked for in words", {"renderD128"}, "true", true},
      {"a render node, the word empty", {"renderD128"}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const auto dri = tmp.path() / "dri";
    if (c.nodes != std::vector<std::string>{"-"}) {
      std::filesystem::create_directory(dri);
      for (const auto& n : c.nodes) std::ofstream(dri / n).put('\0');
    }
    const char* forced = c.forced;
    DrawingSources src{dri, [forced](const char*) { return forced; }};
    EXPECT_EQ(software_gl_only(src), c.software);
  }
}

}  // namespace
}  // namespace qlm::platform
