#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/io.h"
#include "base/locked.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/thread_pool.h"
#include "base/utf8.h"
#include "core_test_support.h"
#include "../support/wait.h"

namespace qlm {
namespace {

TEST(Process, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text(1 << 8), "exit status: 1");
  EXPECT_EQ(exit_status_text(0), "exit status: 0");
  EXPECT_EQ(exit_status_text(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(15), "signal: 15 (SIGTERM)");
}

// Runs a shell in a spawned child; gives its standard output once it ended.
std::string spawned_output(const std::string& script) {
  auto spawned = spawn_process("/bin/sh", {"-c", script}, {});
  EXPECT_TRUE(std::holds_alternative<SpawnedProcess>(spawned));
  if (!std::holds_alternative<SpawnedProcess>(spawned)) return {};
  auto p = std::get<SpawnedProcess>(spawned);
  ::close(p.pidfd);
  ::close(p.stdin_fd);
  ::close(p.stderr_fd);
  std::string out;
  EXPECT_EQ(read_all(p.stdout_fd, out, 1 << 20), 0);
  ::close(p.stdout_fd);
  int st = 0;
  EXPECT_EQ(::waitpid(p.pid, &st, 0), p.pid);
  return out;
}

TEST(Process, ChildGetsOnlyItsThreeStandardStreams) {
  // What a session or a library may leave open without close-on-exec.
  int urandom = ::open("/dev/urandom", O_RDONLY);
  ASSERT_GE(urandom, 0);
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);
  struct stat pipe_st {};
  ASSERT_EQ(::fstat(inherited[0], &pipe_st), 0);
  const std::string pipe_name = "pipe:[" + std::to_string(pipe_st.st_ino) + "]";

  // The shell's own descriptors, as numbers and then as what they point to;
  // only builtins and one plain command, so the shell opens nothing of its
  // own while it is looked at.
  const std::string out = spawned_output(
      "cd /proc/$$/fd && for f in *; do [ -e \"$f\" ] && echo \"$f\"; done; readlink *");
  ::close(urandom);
  ::close(inherited[0]);
  ::close(inherited[1]);

  std::vector<std::string> fds;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find_first_not_of("0123456789") == std::string::npos) fds.push_back(line);
    EXPECT_NE(line, "/dev/urandom");
    EXPECT_NE(line, pipe_name);
  }
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << out;
}

TEST(Process, EndIsAnEventAndTheChildStaysOursUntilReaped) {
  auto spawned = spawn_process("/bin/sh", {"-c", "read line; exit 7"}, {});
  ASSERT_TRUE(std::holds_alternative<SpawnedProcess>(spawned));
  auto p = std::get<SpawnedProcess>(spawned);
  ASSERT_GE(p.pidfd, 0);
  int st = 0, err = 0;
  EXPECT_FALSE(wait_process_end(p.pidfd, std::chrono::milliseconds(0)));
  EXPECT_EQ(peek_child(p.pid, st, err), ChildState::Running);
  ::close(p.stdin_fd);  // the shell reads the end of its input and exits
  EXPECT_TRUE(wait_process_end(p.pidfd, std::chrono::minutes(1)));
  // Seen, not reaped: looking again gives the same answer.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(peek_child(p.pid, st, err), ChildState::Ended);
    EXPECT_EQ(exit_status_text(st), "exit status: 7");
  }
  EXPECT_EQ(kill_group_and_reap(p.pid), std::optional<int>(7 << 8));
  // Reaped: no longer ours, and never signalled again.
  EXPECT_EQ(peek_child(p.pid, st, err), ChildState::NotOurs);
  EXPECT_EQ(err, ECHILD);
  EXPECT_EQ(kill_group_and_reap(p.pid), std::nullopt);
  // Without a descriptor there is nothing to wait on.
  EXPECT_FALSE(wait_process_end(-1, std::chrono::milliseconds(1)));
  for (int fd : {p.pidfd, p.stdout_fd, p.stderr_fd}) ::close(fd);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalBadSequence) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"plain é 中", "plain é 中"},
      {"\xff", r},
      {"a\xc3(b", "a" + r + "(b"},
      {"\xe2\x82", r},                  // truncated 3-byte sequence: one replacement
      {"\xe2\x82(", r + "("},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xf0\x9f\x98", r},
      {"\xed\xa0\x80", r + r + r},      // surrogate: each byte on its own
      {"\xc0\xaf", r + r},              // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(Utf8, TrimAndCount) {
  EXPECT_EQ(trim_unicode_ws(" \t\u3000x y\u00a0\u2029\n"), "x y");
  EXPECT_EQ(trim_unicode_ws("\u200b x"), "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(trim_unicode_ws("\u0085\u2000\u205f"), "");
  EXPECT_EQ(count_scalars("中文a😀"), 4u);
}

TEST(SetOnceCell, SecondStoreIsIgnored) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set(5));
  EXPECT_FALSE(cell.set(6));
  EXPECT_EQ(*cell.get(), 5);
}

std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(OffMainThreadRule, MainThreadHandsWorkToANamedThreadOthersRunInline) {
  set_main_thread_id();  // the test runner's thread is the main thread
  ASSERT_TRUE(on_main_thread());

  std::mutex mu;
  std::condition_variable cv;
  std::string seen_name;
  bool done = false;
  std::atomic<bool> returned{false};
  run_off_main_thread("tray-local", [&] {
    // The caller has returned before the work is allowed to finish.
    while (!returned.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> g(mu);
    seen_name = thread_name();
    done = true;
    cv.notify_all();
  });
  returned = true;
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, test::kWaitLimit, [&] { return done; }));
  EXPECT_EQ(seen_name, "tray-local");
  lk.unlock();

  // Elsewhere the work runs inline, before the call returns.
  std::thread other([] {
    bool ran = false;
    run_off_main_thread("tray-local", [&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(on_main_thread());
  });
  other.join();
}

// A joinable thread is named and its work runs through the one catching
// path: what it throws is logged with the name, ends that thread only, and
// the owner's join returns.
TEST(ThreadFaults, AJoinableThreadIsNamedAndAThrowEndsOnlyIt) {
  test::StderrCapture err;
  std::string seen_name;
  std::thread named;
  ASSERT_EQ(spawn_joinable_thread(named, "joinable-work", [&] { seen_name = thread_name(); }), "");
  ASSERT_TRUE(named.joinable());
  named.join();
  EXPECT_EQ(seen_name, "joinable-work");

  std::thread thrower;
  ASSERT_EQ(spawn_joinable_thread(thrower, "joinable-throw", [] { throw std::runtime_error("boom"); }), "");
  thrower.join();
  EXPECT_NE(err.text().find("[shell] 线程 joinable-throw 出错：boom\n"), std::string::npos) << err.text();
}

// A gate the pool's jobs wait at until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(ThreadPoolTest, BoundedThreadsThenABoundedQueue) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    ThreadPool pool("test-pool", 2, 3);
    auto job = [&] {
      gate.pass();
      ++ran;
    };
    // Two workers take two jobs; three wait in the queue; the sixth is refused.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(pool.submit(job)) << i;
    EXPECT_FALSE(pool.submit(job));
    EXPECT_EQ(pool.threads(), 2u);
    gate.open();
    // The destructor lets the queued work finish.
  }
  EXPECT_EQ(ran.load(), 5);
}

TEST(ThreadPoolTest, NoThreadToStartIsAnError) {
  int attempts = 0;
  ThreadPool pool("test-pool", 4, 16, [&](const std::string&, std::function<void()>) {
    ++attempts;
    return std::string("Resource temporarily unavailable");
  });
  EXPECT_FALSE(pool.submit([] {}));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(pool.threads(), 0u);
}

TEST(ThreadPoolTest, WorkersAreNamed) {
  ThreadPool pool("test-pool", 4, 16);
  std::promise<std::string> name;
  ASSERT_TRUE(pool.submit([&] { name.set_value(thread_name()); }));
  EXPECT_EQ(name.get_future().get(), "test-pool");
}

// What a thread's work throws ends that thread at most: it is logged with
// the thread's name, the process goes on, and a pool's worker takes the
// jobs after it.
TEST(ThreadFaults, AThrowingThreadOrPoolJobIsLoggedAndTheRestGoesOn) {
  test::StderrCapture err;
  auto logged = [&](const std::string& line) {
    return test::wait_until([&] { return err.text().find(line + "\n") != std::string::npos; });
  };
  ASSERT_EQ(spawn_named_thread("thrower", [] { throw std::runtime_error("boom"); }), "");
  EXPECT_TRUE(logged("[shell] 线程 thrower 出错：boom"));

  ThreadPool pool("test-pool", 1, 16);
  ASSERT_TRUE(pool.submit([] { throw std::logic_error("bad job"); }));
  ASSERT_TRUE(pool.submit([] { throw 7; }));
  auto later = std::make_shared<std::promise<std::string>>();
  ASSERT_TRUE(pool.submit([later] { later->set_value(thread_name()); }));
  auto name = later->get_future();
  ASSERT_EQ(name.wait_for(test::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(name.get(), "test-pool");
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_TRUE(logged("[shell] 线程 test-pool 出错：bad job"));
  EXPECT_TRUE(logged("[shell] 线程 test-pool 出错：未知异常"));
}

TEST(Cancel, EndsWaitsOfTheRoundAndOnlyThose) {
  CancelSource source;
  CancelToken early = source.token();
  EXPECT_FALSE(early.cancelled());
  std::promise<bool> woken;
  std::thread waiter([&] { woken.set_value(early.wait_for(std::chrono::hours(1))); });
  source.cancel();
  EXPECT_TRUE(woken.get_future().get());
  waiter.join();
  EXPECT_TRUE(early.cancelled());
  // A token of the next round is fresh; for good means every later one too.
  EXPECT_FALSE(source.token().cancelled());
  source.cancel_for_good();
  EXPECT_TRUE(source.token().cancelled());
  EXPECT_FALSE(CancelToken().cancelled());
}

TEST(Cancel, ANarrowerSourceEndsOnlyItsOwnButFollowsItsParent) {
  CancelSource all;
  CancelSource part(all);
  CancelToken wide = all.token();
  CancelToken narrow = part.token();
  std::promise<bool> woken;
  std::thread waiter([&] { woken.set_value(narrow.wait_for(std::chrono::hours(1))); });
  part.cancel();
  EXPECT_TRUE(woken.get_future().get());
  waiter.join();
  EXPECT_FALSE(wide.cancelled());
  // The narrower source starts a new round like any other.
  CancelToken next = part.token();
  EXPECT_FALSE(next.cancelled());
  all.cancel();
  EXPECT_TRUE(wide.cancelled());
  EXPECT_TRUE(next.cancelled());
  EXPECT_FALSE(part.token().cancelled());
  all.cancel_for_good();
  EXPECT_TRUE(part.token().cancelled());
  // Made after the parent was cancelled for good: nothing it hands out lives.
  CancelSource late(all);
  EXPECT_TRUE(late.token().cancelled());
}

}  // namespace
}  // namespace qlm
