// Quitting with the exit watchdog on a clock the test moves: the exit
// request, the 2 s shutdown thread, the 15 s kill, and an Exit in time.
#include <gtest/gtest.h>

#include "app/quit.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Thrown by the fake sleep once the test lets the process end.
struct ProcessEnded {};

// A fake world for QuitControl: time moves only when the code under test sleeps, and spawned
// threads are recorded but run only when a test calls their work. Every log line and call is
// stamped with the milliseconds since t0.
struct QuitWorld {
  Clock::time_point t0{};
  Clock::time_point now = t0;
  std::vector<std::pair<std::string, std::function<void()>>> threads;
  std::string spawn_error;
  std::vector<int> exit_requests;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> logs;  // at, line
  std::vector<std::pair<std::chrono::milliseconds, std::string>> calls;
  // Things that happen while the watchdog sleeps: (when, what).
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timeline;
  std::optional<std::chrono::milliseconds> process_ends_at;

  std::chrono::milliseconds at() const { return std::chrono::duration_cast<std::chrono::milliseconds>(now - t0); }

  QuitDeps deps() {
    QuitDeps d;
    d.request_exit = [this](int code) { exit_requests.push_back(code); };
    d.spawn = [this](const std::string& name, std::function<void()> work) {
      // A non-empty spawn_error makes spawning fail with that text, and no thread is recorded.
      if (!spawn_error.empty()) return spawn_error;
      threads.emplace_back(name, std::move(work));
      return std::string();
    };
    d.log = [this](std::string_view line) { logs.emplace_back(at(), std::string(line)); };
    d.save_geometry = [this] { calls.emplace_back(at(), "save_geometry"); };
    d.stop_core = [this] { calls.emplace_back(at(), "stop_core"); };
    d.kill_core = [this] { calls.emplace_back(at(), "kill_core"); };
    d.end_process = [this](int code) { calls.emplace_back(at(), "end " + std::to_string(code)); };
    d.now = [this] { return now; };
    // Each sleep moves the clock, then fires every timeline event now due, each only once since
    // exchange leaves nullptr behind. Only then does it check the end of the process, so an event
    // due at the same moment as the end still runs.
    d.sleep = [this](std::chrono::milliseconds ms) {
      now += ms;
      for (auto& [when, what] : timeline)
        if (what && at() >= when) std::exchange(what, nullptr)();
      if (process_ends_at && at() >= *process_ends_at) throw ProcessEnded{};
    };
    return d;
  }
};

std::vector<std::string> names(const QuitWorld& w) {
  std::vector<std::string> out;
  for (const auto& [name, work] : w.threads) out.push_back(name);
  return out;
}

TEST(Quit, QuittingTwiceStartsOneWatchdogAndAsksTwice) {
  QuitWorld w;
  QuitControl q(w.deps());
  q.quit();
  q.quit();
  EXPECT_TRUE(q.quitting());
  EXPECT_EQ(names(w), std::vector<std::string>{"exit-watchdog"});
  EXPECT_EQ(w.exit_requests, (std::vector<int>{0, 0}));
}

TEST(Quit, AWatchdogThatCannotStartIsLoggedAndTheExitStillAsked) {
  QuitWorld w;
  w.spawn_error = "Resource temporarily unavailable";
  QuitControl q(w.deps());
  q.quit();
  ASSERT_EQ(w.logs.size(), 1u);
  EXPECT_EQ(w.logs[0].second, "[shell] 起退出保险线程失败：Resource temporarily unavailable");
  EXPECT_EQ(w.exit_requests, std::vector<int>{0});
}

TEST(Quit, AnExitWithinTwoSecondsLeavesNoLogAndNoShutdownThread) {
  QuitWorld w;
  QuitControl q(w.deps());
  q.quit();
  // The exit comes at 1800 ms, before the 2 s mark, so no shutdown thread is spawned; the watchdog
  // keeps sleeping until 2600 ms, where the fake ends the process by throwing.
  w.timeline.emplace_back(1800ms, [&] { q.on_exit(); });
  w.process_ends_at = 2600ms;  // stopping the core took a while
  EXPECT_THROW(w.threads[0].second(), ProcessEnded);
  EXPECT_TRUE(q.exiting());
  EXPECT_TRUE(w.logs.empty());
  EXPECT_EQ(names(w), std::vector<std::string>{"exit-watchdog"});
  EXPECT_EQ(w.calls, (std::vector<std::pair<std::chrono::milliseconds, std::string>>{
                         {1800ms, "save_geometry"}, {1800ms, "stop_core"}}));
}

TEST(Quit, AHungLoopGetsTheShutdownThreadAtTwoAndTheKillAtFifteen) {
  QuitWorld w;
  QuitControl q(w.deps());
  q.quit();
  // Nothing calls on_exit, so the watchdog runs to its end. At 2000 ms it logs and spawns the
  // shutdown thread; at 15000 ms it kills the core and ends with code 0. The fake end_process
  // returns, so this call comes back.
  w.threads[0].second();  // "exit-shutdown" is never run: it hangs too
  EXPECT_EQ(names(w), (std::vector<std::string>{"exit-watchdog", "exit-shutdown"}));
  EXPECT_EQ(w.logs, (std::vector<std::pair<std::chrono::milliseconds, std::string>>{
                        {2000ms, "[shell] 点了退出 2 秒还没开始退出（事件循环可能卡住），先请核心停机"},
                        {15000ms, "[shell] 退出超过 15 秒还没完成，结束核心后直接退出"}}));
  EXPECT_EQ(w.calls, (std::vector<std::pair<std::chrono::milliseconds, std::string>>{
                         {15000ms, "kill_core"}, {15000ms, "end 0"}}));
}

TEST(Quit, TheShutdownThreadSavesStopsAndEnds) {
  QuitWorld w;
  QuitControl q(w.deps());
  q.quit();
  w.process_ends_at = 2400ms;
  // The shutdown thread runs as soon as it is started.
  w.timeline.emplace_back(2200ms, [&] {
    for (auto& [name, work] : w.threads)
      if (name == "exit-shutdown") work();
  });
  EXPECT_THROW(w.threads[0].second(), ProcessEnded);
  EXPECT_EQ(w.calls, (std::vector<std::pair<std::chrono::milliseconds, std::string>>{
                         {2200ms, "save_geometry"}, {2200ms, "stop_core"}, {2200ms, "end 0"}}));
  EXPECT_EQ(w.logs.size(), 1u);
}

TEST(Quit, AnExitAfterTheShutdownStartedStillEndsAtFifteen) {
  QuitWorld w;
  QuitControl q(w.deps());
  q.quit();
  // This exit comes after the shutdown thread was spawned at 2000 ms, so both log lines are still
  // written and the last call is the end at 15000 ms.
  w.timeline.emplace_back(4000ms, [&] { q.on_exit(); });  // the core's stop hangs from here on
  w.threads[0].second();
  EXPECT_EQ(names(w), (std::vector<std::string>{"exit-watchdog", "exit-shutdown"}));
  EXPECT_EQ(w.logs.size(), 2u);
  EXPECT_EQ(w.calls.back(), (std::pair<std::chrono::milliseconds, std::string>{15000ms, "end 0"}));
}

}  // namespace
}  // namespace qlm
