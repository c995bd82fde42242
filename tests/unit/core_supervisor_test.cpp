/*
 * Runs the core supervisor for real against the qlm-core program from the build directory, whose
 * behaviour is chosen through QLM_STANDIN_* variables, and against small shell scripts, checking
 * start, readiness, restarts with back-off, timeouts, stopping, killing and attaching to an
 * external core named by QLM_CORE_URL. CoreSupervisorTest runs core_supervisor on a thread of its
 * own, swaps the back-off sleep for a recorder and ends every test through stop_core and a bounded
 * join. Leftover processes are judged by kill(pid, 0), /proc and the pid file the core writes;
 * outcomes are read from core_snapshot, the recorded states and the "[core]" lines on captured
 * standard error.
 */
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/supervisor.h"
#include "core_test_support.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;

// The core program built beside the tests; SetUp points QLM_CORE_BIN at it unless a test changes
// that.
const std::string kStandIn = QLM_BIN_DIR "/qlm-core";

// Signal 0 only probes: ESRCH means no such process, while any other failure, such as EPERM,
// counts as still there.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Takes a positive pid from the start of the file; a missing, empty or non-numeric file gives
// nullopt, so callers can poll while the core is still writing it.
std::optional<pid_t> read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Children of this process (of any of its threads) whose name is `name`,
// running or not yet reaped.
std::vector<pid_t> children_named(const std::string& name) {
  std::vector<pid_t> out;
  std::error_code ec;
  // Each thread's children file lists only the children that thread forked, so every task is
  // scanned; the error_code form keeps a missing /proc from throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      // The stat line puts the command name in parentheses after the pid, so " (name) " matches
      // that name exactly; a child already reaped has no stat file and is skipped.
      if (std::getline(stat, line) && line.find(" (" + name + ") ") != std::string::npos) out.push_back(pid_t(pid));
    }
  }
  return out;
}

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  // Each search starts one past the last hit, so overlapping matches count as well.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

// Runs the supervisor body on a thread of the test against the stand-in core,
// with the back-off recorded instead of slept.
class CoreSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears every variable the supervisor or the core program reads, so settings from the outer
    // environment or an earlier test cannot leak in.
    for (const char* v : {"QLM_CORE_URL", "QLM_CORE_TOKEN", "QLM_API_BASE", "QLM_STANDIN_MODE",
                          "QLM_STANDIN_DELAY_MS", "QLM_STANDIN_PID_FILE", "QLM_STANDIN_STDERR_BYTES"}) {
      env.unset(v);
    }
    env.set("QLM_CORE_BIN", kStandIn);
    // The core writes its pid into this file, which lets the tests check that exact process.
    env.set("QLM_STANDIN_PID_FILE", pid_file().string());
  }

  void TearDown() override {
    // Only when a test left the supervisor running, as after a failed assertion.
    if (thread.joinable()) finish();
  }

  std::filesystem::path pid_file() const { return dir.path() / "core.pid"; }
  std::filesystem::path log_dir() const { return dir.path() / "state" / "logs"; }

  // A fresh TestApp per call, so start can run again after finish. Short stop waits (400 ms for
  // shutdown, 300 ms after closing stdin) keep stop tests quick, and each back-off is recorded in
  // seconds while only 20 ms is slept.
  void start(CoreLaunch launch = test::test_launch()) {
    t = std::make_unique<test::TestApp>(std::move(launch), log_dir());
    auto& timings = t->sup->timings;
    timings.ready_timeout = ready_timeout;
    timings.shutdown_wait = 400ms;
    timings.stdin_close_wait = 300ms;
    timings.backoff_sleep = [this](std::chrono::seconds d) {
      {
        std::lock_guard<std::mutex> g(mu);
        delays.push_back(d.count());
      }
      std::this_thread::sleep_for(20ms);
    };
    // Reset before the thread starts, or join could see the previous run's true.
    done = false;
    thread = std::thread([this] {
      core_supervisor(*t->sup);
      done = true;
    });
  }

  // Stops the way quitting does and waits for the supervisor to end.
  void finish() {
    stop_core(*t->sup);
    join();
  }

  // A supervisor that does not end after a stop has left a core running.
  void join() {
    // If the supervisor does not end in time, the core is killed before joining, since thread.join
    // would otherwise wait on it.
    if (!test::wait_until([&] { return done.load(); })) {
      ADD_FAILURE() << "the supervisor did not end after the stop";
      kill_core(*t->sup);
    }
    thread.join();
  }

  CoreStatus status() { return core_snapshot(*t->sup); }
  bool wait_phase(CorePhase phase) {
    return test::wait_until([&] { return status().phase == phase; });
  }
  bool wait_restarts(uint32_t n) {
    // restarts is atomic, so it can be read while the supervisor thread updates it.
    return test::wait_until([&] { return t->sup->restarts.load() >= n; });
  }
  // Copied under the lock, since the recorder appends from the supervisor thread.
  std::vector<uint64_t> recorded_delays() {
    std::lock_guard<std::mutex> g(mu);
    return delays;
  }

  test::TempDir dir;
  test::EnvGuard env;
  test::StderrCapture err;
  // Tests change this before start, which copies it into the timings.
  std::chrono::milliseconds ready_timeout{45000};
  std::unique_ptr<test::TestApp> t;
  std::thread thread;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<uint64_t> delays;
};

TEST_F(CoreSupervisorTest, StartsTheCoreAndStopsItInOrder) {
  // Passed on to the core, which logs it; checked in its error log below.
  env.set("QLM_API_BASE", "https://api.example.test/api/v1");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  auto ep = core_endpoint(*t->sup);
  ASSERT_TRUE(ep);
  // A loopback http base with the port the core announced, and a 64-character token.
  EXPECT_EQ(ep->base_url.rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(ep->token.size(), 64u);

  // The token sent on standard input works, and the version reached the core.
  auto answer = core_request(*t->sup, "GET", "/v1/status", std::nullopt, test::kWaitLimit);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer)) << core_error_json(std::get<CoreError>(answer));
  // The answer proves the generated token was accepted and the app version reached the core.
  EXPECT_EQ(std::get<nlohmann::ordered_json>(answer)["app_version"], "0.3.6");

  auto pid = read_pid(pid_file());
  ASSERT_TRUE(pid);
  // A long shutdown_wait makes any second request or kill wait show up as a slow stop, so ending
  // under kWaitLimit means the first shutdown request was obeyed.
  t->sup->timings.shutdown_wait = test::kWaitLimit;
  const auto t0 = std::chrono::steady_clock::now();
  stop_core(*t->sup);
  // It obeyed the first shutdown request: no second one and no kill wait.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kWaitLimit);
  EXPECT_TRUE(process_gone(*pid));
  join();

  EXPECT_EQ(status().phase, CorePhase::Stopped);
  EXPECT_FALSE(core_endpoint(*t->sup));
  // No restart and no message at any step: start, ready, stopped.
  const std::vector<nlohmann::ordered_json> expected = {
      {{"phase", "starting"}, {"restarts", 0}, {"message", nullptr}},
      {{"phase", "ready"}, {"restarts", 0}, {"message", nullptr}},
      {{"phase", "stopped"}, {"restarts", 0}, {"message", nullptr}},
  };
  EXPECT_EQ(t->states(), expected);

  struct stat st {};
  ASSERT_EQ(::stat(log_dir().c_str(), &st), 0);
  // The log directory is owner-only (0700) and the log file owner read-write (0600).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto log = log_dir() / "core-stderr.log";
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The core's log line can reach the file after stop_core returns, so this waits for it.
  EXPECT_TRUE(test::wait_until([&] { return slurp(log).find("POST /v1/shutdown") != std::string::npos; }));
  const auto text = slurp(log);
  EXPECT_EQ(count_of(text, "POST /v1/shutdown"), 1u);
  EXPECT_NE(text.find("api base https://api.example.test/api/v1"), std::string::npos);
  // The token never appears in the core's error log.
  EXPECT_EQ(text.find(ep->token), std::string::npos);
}

TEST_F(CoreSupervisorTest, UsesTheTokenTheCoreAnnounces) {
  // The core announces its own token on the readiness line, and requests with that token succeed.
  env.set("QLM_STANDIN_MODE", "token-from-core");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  auto answer = core_request(*t->sup, "GET", "/v1/status", std::nullopt, test::kWaitLimit);
  EXPECT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer)) << core_error_json(std::get<CoreError>(answer));
}

// A core that writes much to its error output before readiness only gets
// there because the output is drained into the log.
TEST_F(CoreSupervisorTest, ErrorOutputIsDrainedIntoTheLog) {
  env.set("QLM_STANDIN_MODE", "stderr-flood");
  // Two million bytes of error output before readiness.
  env.set("QLM_STANDIN_STDERR_BYTES", "2000000");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  EXPECT_TRUE(
      test::wait_until([&] { return std::filesystem::file_size(log_dir() / "core-stderr.log") >= 2000000u; }));
}

TEST_F(CoreSupervisorTest, CrashingCoreIsRestartedWithGrowingBackoff) {
  env.set("QLM_STANDIN_MODE", "crash-after-ready");
  start();
  // Four recorded delays mean four restarts have been scheduled.
  ASSERT_TRUE(test::wait_until([&] { return recorded_delays().size() >= 4; }));
  finish();

  const auto d = recorded_delays();
  // The back-off doubles from 1 s: 1, 2, 4, 8.
  EXPECT_EQ(std::vector<uint64_t>(d.begin(), d.begin() + 4), (std::vector<uint64_t>{1, 2, 4, 8}));
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 4u);
  // Each crash logs the exit status, then a line with the restart number and its delay.
  EXPECT_EQ(lines[0], "[core] 进程退出：exit status: 1");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
  EXPECT_EQ(lines[2], "[core] 进程退出：exit status: 1");
  EXPECT_EQ(lines[3], "[core] 第 2 次重启，2s 后");

  const std::string msg = "后台服务意外停止，正在重新启动";
  auto states = t->states();
  ASSERT_GE(states.size(), 6u);
  // A crash moves to restarting with the count raised and the message, then to restarting with no
  // message, then to ready once the new core answers.
  const std::vector<nlohmann::ordered_json> first = {
      {{"phase", "starting"}, {"restarts", 0}, {"message", nullptr}},
      {{"phase", "ready"}, {"restarts", 0}, {"message", nullptr}},
      {{"phase", "restarting"}, {"restarts", 1}, {"message", msg}},
      {{"phase", "restarting"}, {"restarts", 1}, {"message", nullptr}},
      {{"phase", "ready"}, {"restarts", 1}, {"message", nullptr}},
      {{"phase", "restarting"}, {"restarts", 2}, {"message", msg}},
  };
  EXPECT_EQ(std::vector<nlohmann::ordered_json>(states.begin(), states.begin() + 6), first);
}

TEST(CoreBackoff, DoublesToSixtyAndLongRunsStartOver) {
  uint64_t backoff = 1;
  std::vector<uint64_t> seen;
  for (int i = 0; i < 9; ++i) {
    // With a 3 s run every delay is the current back-off, and next_backoff doubles it: 1, 2, ...,
    // 32, then 64 comes out as 60 and it stays there.
    uint64_t delay = restart_delay(3s, backoff);
    seen.push_back(delay);
    backoff = next_backoff(delay);
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
  // A run of more than 120 s restarts after 1 s, then 2, 4, ... again.
  EXPECT_EQ(restart_delay(121s, backoff), 1u);
  // Exactly 120 s is not long enough: the current back-off of 60 stays.
  EXPECT_EQ(restart_delay(120s, backoff), 60u);
  // After starting over at 1, the next back-off is 2.
  EXPECT_EQ(next_backoff(restart_delay(121s, backoff)), 2u);
}

TEST_F(CoreSupervisorTest, CoreWithoutReadinessIsKilledAfterTheLimit) {
  env.set("QLM_STANDIN_MODE", "no-ready");
  // 300 ms, so the no-ready core is killed quickly.
  ready_timeout = 300ms;
  start();
  // Waits until a core has written its pid.
  ASSERT_TRUE(test::wait_until([&] { return read_pid(pid_file()).has_value(); }));
  const pid_t first = *read_pid(pid_file());
  // On a slow machine an earlier start may have been cut off before it
  // wrote its pid: wait for the end of the one that did.
  ASSERT_TRUE(wait_restarts(t->sup->restarts.load() + 1));
  // The core that timed out is no longer running.
  EXPECT_TRUE(process_gone(first));
  finish();
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 2u);
  // A timeout line, then the first restart after 1 s.
  EXPECT_EQ(lines[0], "[core] 等待就绪超时");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
}

TEST_F(CoreSupervisorTest, NonUtf8OutputEndsTheWaitAtOnce) {
  env.set("QLM_STANDIN_MODE", "invalid-utf8-stdout");
  // Ten minutes, so a restart seen within wait_until can only come from the wait ending early.
  ready_timeout = std::chrono::minutes(10);
  const auto t0 = std::chrono::steady_clock::now();
  start();
  ASSERT_TRUE(wait_restarts(1));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, ready_timeout);
  finish();
  auto lines = err.core_lines();
  ASSERT_FALSE(lines.empty());
  // Logged with the same line as a readiness timeout.
  EXPECT_EQ(lines[0], "[core] 等待就绪超时");
}

// A missing executable is looked for again on the back-off while the panel
// says why; once the file is back the next attempt starts it.
TEST_F(CoreSupervisorTest, MissingExecutableIsLookedForAgainUntilItIsBack) {
  // Unset, so the executable is looked for under the launch's resource and executable directories.
  env.unset("QLM_CORE_BIN");
  CoreLaunch launch = test::test_launch();
  launch.resource_dir = dir.path() / "resources";
  launch.exe_path = dir.path() / "bin" / "quillmarsh-helper";
  std::filesystem::create_directories(*launch.resource_dir / "qlm-core");  // a directory does not count
  start(launch);
  ASSERT_TRUE(test::wait_until([&] { return recorded_delays().size() >= 3; }));
  const auto d = recorded_delays();
  // The search is retried on the normal back-off: 1, 2, 4.
  EXPECT_EQ(std::vector<uint64_t>(d.begin(), d.begin() + 3), (std::vector<uint64_t>{1, 2, 4}));
  const auto missing = t->states();
  // While the file is missing, every state is failed with the reinstall message.
  for (const auto& s : missing) {
    EXPECT_EQ(s["phase"], "failed");
    EXPECT_EQ(s["message"], "程序文件不完整，请重新安装溪石舟");
  }
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[core] 找不到程序文件");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");

  // A symbolic link at the looked-for path to the built core program; the next attempt finds and
  // starts it.
  std::filesystem::create_symlink(kStandIn, *launch.resource_dir / "qlm-core" / "qlm-core");
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  auto answer = core_request(*t->sup, "GET", "/v1/status", std::nullopt, test::kWaitLimit);
  EXPECT_TRUE(std::holds_alternative<nlohmann::ordered_json>(answer));
  const auto states = t->states();
  ASSERT_GE(states.size(), missing.size() + 2);
  // Recovery passes through restarting with no message before the final ready.
  EXPECT_EQ(states[states.size() - 2]["phase"], "restarting");
  EXPECT_EQ(states[states.size() - 2]["message"], nullptr);
  finish();
  EXPECT_EQ(status().phase, CorePhase::Stopped);
}

TEST_F(CoreSupervisorTest, CoreBinNamingAMissingFileKeepsRetrying) {
  // An explicit path to a missing file is a start failure, not a missing install.
  env.set("QLM_CORE_BIN", (dir.path() / "no-such-core").string());
  start();
  ASSERT_TRUE(test::wait_until([&] { return recorded_delays().size() >= 3; }));
  finish();
  const auto d = recorded_delays();
  EXPECT_EQ(std::vector<uint64_t>(d.begin(), d.begin() + 3), (std::vector<uint64_t>{1, 2, 4}));
  // Unlike the missing install, no state is failed, although the same back-off runs.
  for (const auto& s : t->states()) EXPECT_NE(s["phase"], "failed");
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 2u);
  // The system's error text from the failed start.
  EXPECT_EQ(lines[0], "[core] 启动失败：No such file or directory");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
}

TEST_F(CoreSupervisorTest, StopKillsACoreThatIgnoresIt) {
  env.set("QLM_STANDIN_MODE", "ignore-shutdown");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  const pid_t pid = *read_pid(pid_file());
  const auto t0 = std::chrono::steady_clock::now();
  stop_core(*t->sup);
  const auto took = std::chrono::steady_clock::now() - t0;
  // Both waits ran out before the kill, which did not wait on.
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, test::kWaitLimit);
  EXPECT_TRUE(process_gone(pid));
  join();
  EXPECT_EQ(status().phase, CorePhase::Stopped);
  const auto log = log_dir() / "core-stderr.log";
  // The core logged two shutdown requests.
  EXPECT_TRUE(test::wait_until([&] { return count_of(slurp(log), "POST /v1/shutdown") == 2; }));
  // The core logged that standard input closed and that it ignored that too.
  EXPECT_NE(slurp(log).find("standard input closed, ignored"), std::string::npos);
}

TEST_F(CoreSupervisorTest, KillCoreForcesARestartWithoutExitLine) {
  env.set("QLM_STANDIN_MODE", "ignore-shutdown");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  const pid_t pid = *read_pid(pid_file());
  // A kill forced by the caller is not logged as an exit; only the restart line appears.
  kill_core(*t->sup);
  EXPECT_TRUE(process_gone(pid));
  ASSERT_TRUE(wait_restarts(1));
  // Ready again with a pid different from the killed one.
  ASSERT_TRUE(test::wait_until([&] { return status().phase == CorePhase::Ready && read_pid(pid_file()) != pid; }));
  finish();
  auto lines = err.core_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[core] 第 1 次重启，1s 后");
}

// Someone else reaped the core: the run ends with the system's text, and the
// stale record is dropped without signalling a process id that is not ours.
TEST_F(CoreSupervisorTest, LostChildEndsTheRunWithTheErrorText) {
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  const pid_t pid = *read_pid(pid_file());
  {
    // Held, so that the watch, woken by the end, cannot reap it first.
    std::lock_guard<std::mutex> g(t->sup->child_mu);
    ::kill(pid, SIGKILL);
    int st = 0;
    // This test reaps the core itself, so the supervisor's own wait fails with ECHILD, whose text
    // becomes the log line checked below.
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  }
  ASSERT_TRUE(wait_restarts(1));
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  finish();
  auto lines = err.core_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[core] No child processes");
}

// Gone, or ended and waiting for whoever adopted it to reap it.
bool process_ended(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No stat file: fall back to the existence probe.
  if (!std::getline(in, stat)) return process_gone(pid);
  // The state letter follows ") " after the name; rfind is used because the name itself may hold
  // ')'. 'Z' marks an ended process not yet reaped.
  const auto after_name = stat.rfind(')');
  return after_name != std::string::npos && after_name + 2 < stat.size() && stat[after_name + 2] == 'Z';
}

// A core of a few shell lines; `helper.pid` names what it left running.
class ScriptCoreTest : public CoreSupervisorTest {
 protected:
  void use_script(const std::string& body) {
    const auto script = dir.path() / "core.sh";
    // A /bin/sh script with owner-only read, write and run rights, run as the core.
    std::ofstream(script) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    env.set("QLM_CORE_BIN", script.string());
    // The script writes its background helper's pid to this file.
    env.set("HELPER_PID_FILE", helper_file().string());
  }
  std::filesystem::path helper_file() const { return dir.path() / "helper.pid"; }
  pid_t helper() {
    // Waits for the helper's pid; -1 after a failed wait.
    EXPECT_TRUE(test::wait_until([&] { return read_pid(helper_file()).has_value(); }));
    return read_pid(helper_file()).value_or(-1);
  }
};

// The helper keeps the core's output open after the core has gone, so the
// end of the pipe cannot tell the supervisor; the process itself does.
TEST_F(ScriptCoreTest, CoreEndingBeforeReadinessIsSeenAtOnceAndItsHelperEnds) {
  // Reads the token first: a core gone before the write is a different failure.
  use_script("read -r token\nsleep 600 &\necho $! > \"$HELPER_PID_FILE\"\nexit 3\n");
  // Ten minutes, so a restart within wait_until shows the process's exit, not the timeout, ended
  // the wait.
  ready_timeout = std::chrono::minutes(10);
  start();
  const pid_t left = helper();
  ASSERT_TRUE(wait_restarts(1)) << "the wait went on after the core had ended";
  // The background sleep, which still holds the output pipe, is ended too.
  EXPECT_TRUE(test::wait_until([&] { return process_ended(left); }));
  finish();
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 2u);
  // Reported with the timeout line, then the restart.
  EXPECT_EQ(lines[0], "[core] 等待就绪超时");
  EXPECT_EQ(lines[1], "[core] 第 1 次重启，1s 后");
}

// A readiness line written just before the core ends is still read.
TEST_F(ScriptCoreTest, ReadinessWrittenRightBeforeTheEndStillCounts) {
  // printf leaves the readiness line without a newline just before exit 1.
  use_script("read -r token\nsleep 600 &\necho $! > \"$HELPER_PID_FILE\"\nprintf '{\"port\":9}'\nexit 1\n");
  ready_timeout = std::chrono::minutes(10);
  start();
  const pid_t left = helper();
  ASSERT_TRUE(wait_restarts(1));
  EXPECT_TRUE(test::wait_until([&] { return process_ended(left); }));
  finish();
  auto lines = err.core_lines();
  ASSERT_GE(lines.size(), 1u);
  // The exit is logged as a normal exit of a ready core, not as a timeout.
  EXPECT_EQ(lines[0], "[core] 进程退出：exit status: 1");
  ASSERT_GE(t->states().size(), 2u);
  // The state after starting is ready, so the unended last line counted.
  EXPECT_EQ(t->states()[1]["phase"], "ready");
}

// Quitting ends the core and everything it started, even what ignores the
// closed standard input.
TEST_F(ScriptCoreTest, StopEndsTheCoresWholeProcessGroup) {
  // The script never reads standard input, and exec keeps its pid sleeping in its place.
  use_script("sleep 600 &\necho $! > \"$HELPER_PID_FILE\"\necho '{\"port\":9}'\nexec sleep 600\n");
  start();
  ASSERT_TRUE(wait_phase(CorePhase::Ready));
  const pid_t left = helper();
  finish();
  EXPECT_EQ(status().phase, CorePhase::Stopped);
  // The background sleep, in the same process group, ends as well.
  EXPECT_TRUE(test::wait_until([&] { return process_ended(left); }));
}

// A stop that comes while the core is being started must not leave it behind.
TEST_F(CoreSupervisorTest, StopDuringStartLeavesNoProcess) {
  env.set("QLM_STANDIN_MODE", "slow-ready");
  // The core waits 3000 ms before readiness, so every stop below lands during start.
  env.set("QLM_STANDIN_DELAY_MS", "3000");
  // Stops at several points shortly after start, to hit different steps of launching.
  for (auto delay : {0ms, 1ms, 3ms, 10ms, 30ms}) {
    SCOPED_TRACE(delay.count());
    // Removed, so a pid left from an earlier round is not read.
    std::filesystem::remove(pid_file());
    start();
    std::this_thread::sleep_for(delay);
    finish();
    EXPECT_NE(status().phase, CorePhase::Ready);
    // A core that slipped through is still this process's child, whether or
    // not it has written its pid yet.
    EXPECT_EQ(children_named("qlm-core"), std::vector<pid_t>{});
    if (auto pid = read_pid(pid_file())) {
      EXPECT_TRUE(process_gone(*pid)) << *pid;
    }
  }
}

TEST(CoreExecutable, CandidatesInOrder) {
  test::EnvGuard env;
  env.unset("QLM_CORE_BIN");
  test::TempDir dir;
  const auto res = dir.path() / "res";
  const auto bin = dir.path() / "bin";
  auto touch = [](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  auto find = [&](std::optional<std::filesystem::path> r, std::optional<std::filesystem::path> exe) {
    CoreLaunch launch;
    launch.resource_dir = r;
    launch.exe_path = exe;
    return find_core_executable(launch);
  };

  touch(bin / "qlm-core" / "qlm-core");
  // With only the executable's directory holding it, bin/qlm-core/qlm-core is found.
  EXPECT_EQ(find(res, bin / "app"), bin / "qlm-core" / "qlm-core");
  touch(res / "qlm-core" / "qlm-core");
  // Once both exist, the resource directory comes first.
  EXPECT_EQ(find(res, bin / "app"), res / "qlm-core" / "qlm-core");
  // No directories to search gives nullopt.
  EXPECT_EQ(find(std::nullopt, std::nullopt), std::nullopt);

  // Beside the executable; a symbolic link to a file counts.
  const auto bin2 = dir.path() / "bin2";
  std::filesystem::create_directories(bin2);
  std::filesystem::create_symlink(res / "qlm-core" / "qlm-core", bin2 / "qlm-core");
  // The executable's own directory is also searched, and a link to a file counts.
  EXPECT_EQ(find(std::nullopt, bin2 / "app"), bin2 / "qlm-core");

  env.set("QLM_CORE_BIN", "relative/not-checked");
  // QLM_CORE_BIN is taken as given, relative and unchecked, ahead of every directory.
  EXPECT_EQ(find(res, bin / "app"), std::filesystem::path("relative/not-checked"));
  env.set("QLM_CORE_BIN", "\xff");  // not Unicode: counts as unset
  // A value that is not Unicode is ignored and the directory search applies.
  EXPECT_EQ(find(res, bin / "app"), res / "qlm-core" / "qlm-core");
}

TEST(CoreExternal, UrlPolicy) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Plain http is accepted only for loopback hosts: 127/8, localhost in any case, [::1], with or
  // without a user name; https is accepted for any host. Host suffixes, a loopback address as the
  // user name, a fragment, a mapped IPv6 address, another scheme, a missing scheme and an empty
  // string are all refused.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4312", true},
      {"http://127.10.20.30", true},
      {"HTTP://LOCALHOST:9", true},
      {"http://[::1]:4312/base", true},
      {"http://user@127.0.0.1:4312", true},
      {"https://core.example.com", true},
      {"https://10.0.0.8:8443", true},
      {"http://10.0.0.8:4312", false},
      {"http://example.com", false},
      {"http://127.0.0.1.example.com", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://example.com#@127.0.0.1", false},
      {"http://[::2]", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"ftp://127.0.0.1", false},
      {"127.0.0.1:4312", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(external_core_url_allowed(c.url), c.allowed) << c.url;
  }
}

TEST(CoreExternal, AttachesWithoutAProcess) {
  struct Case {
    std::string url;
    std::optional<std::string> token;
    std::string base;
    std::string expected_token;
  };
  // Trailing slashes are dropped from the base; an unset token and an empty one both give "".
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4312//", std::nullopt, "http://127.0.0.1:4312", ""},
      {"http://localhost:4312///", "tok", "http://localhost:4312", "tok"},
      {"https://core.example.com/", "", "https://core.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    test::EnvGuard env;
    env.set("QLM_CORE_URL", c.url);
    if (c.token) {
      env.set("QLM_CORE_TOKEN", *c.token);
    } else {
      env.unset("QLM_CORE_TOKEN");
    }
    test::TestApp t;
    // With QLM_CORE_URL set, start_core attaches at once and starts no process.
    start_core(*t.sup);
    auto ep = core_endpoint(*t.sup);
    ASSERT_TRUE(ep);
    EXPECT_EQ(ep->base_url, c.base);
    EXPECT_EQ(ep->token, c.expected_token);
    const std::vector<nlohmann::ordered_json> expected = {{{"phase", "ready"}, {"restarts", 0}, {"message", nullptr}}};
    // Exactly one state: ready, with no starting step.
    EXPECT_EQ(t.states(), expected);
  }
}

TEST(CoreExternal, RefusesAnAddressThatWouldSendTheTokenInClear) {
  test::EnvGuard env;
  // Plain http to a host that is not loopback, which would carry the token unencrypted.
  env.set("QLM_CORE_URL", "http://192.0.2.7:4312/");
  env.set("QLM_CORE_TOKEN", "secret");
  test::StderrCapture err;
  test::TestApp t;
  start_core(*t.sup);
  // Restored before the captured text is read.
  err.restore();
  EXPECT_FALSE(core_endpoint(*t.sup));
  EXPECT_EQ(core_snapshot(*t.sup).phase, CorePhase::Failed);
  ASSERT_EQ(t.states().size(), 1u);
  EXPECT_EQ(t.states()[0]["phase"], "failed");
  EXPECT_EQ(err.core_lines(), std::vector<std::string>{"[core] QLM_CORE_URL 只接受本机 http 或 https 地址，已拒绝"});
  // The token is never printed, even in the refusal.
  EXPECT_EQ(err.text().find("secret"), std::string::npos);
}

TEST(CoreExternal, StopSendsNothingAndKillsNothing) {
  test::TestHttpServer server([](const test::HttpRequest&, test::HttpConn& c) { c.send(test::http_answer(200, "{}")); });
  test::EnvGuard env;
  env.set("QLM_CORE_URL", server.base_url() + "/");
  env.unset("QLM_CORE_TOKEN");
  test::TestApp t;
  start_core(*t.sup);
  ASSERT_TRUE(core_endpoint(*t.sup));
  stop_core(*t.sup);
  // The stop is recorded, yet no shutdown request goes to the external core and its state stays
  // ready.
  EXPECT_TRUE(t.sup->stop.load());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(core_snapshot(*t.sup).phase, CorePhase::Ready);
}

}  // namespace
}  // namespace qlm::core
