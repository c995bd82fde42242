#include "core/supervisor.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "base/file.h"
#include "base/io.h"
#include "base/log.h"
#include "base/process.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "core/http_client.h"
#include "core/protocol.h"
#include "net/http.h"

namespace qlm::core {

const char* phase_name(CorePhase phase) {
  switch (phase) {
    case CorePhase::Starting:
      return "starting";
    case CorePhase::Ready:
      return "ready";
    case CorePhase::Restarting:
      return "restarting";
    case CorePhase::Failed:
      return "failed";
    case CorePhase::Stopped:
      return "stopped";
  }
  return "starting";
}

nlohmann::ordered_json core_status_json(const CoreStatus& status) {
  nlohmann::ordered_json j;
  j["phase"] = phase_name(status.phase);
  j["restarts"] = status.restarts;
  j["message"] = status.message ? nlohmann::ordered_json(*status.message) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string serialize_core_status(const CoreStatus& status) { return core_status_json(status).dump(); }

CoreSupervisor::CoreSupervisor(std::filesystem::path dir, CoreLaunch how)
    : log_dir(std::move(dir)), launch(std::move(how)) {}

void set_core_state(CoreSupervisor& sup, CorePhase phase, std::optional<std::string> message) {
  CoreStatus now{phase, sup.restarts.load(), std::move(message)};
  sup.status.set(now);
  sup.state_changed.publish(now);
}

CoreStatus core_snapshot(CoreSupervisor& sup) { return sup.status.get(); }

std::optional<CoreEndpoint> core_endpoint(CoreSupervisor& sup) { return sup.endpoint.get(); }

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

uint64_t restart_delay(std::chrono::steady_clock::duration run_time, uint64_t backoff) {
  return run_time > std::chrono::seconds(120) ? 1 : backoff;
}

uint64_t next_backoff(uint64_t delay) { return std::min<uint64_t>(delay * 2, 60); }

std::optional<std::filesystem::path> find_core_executable(const CoreLaunch& paths) {
  if (auto bin = env_utf8("QLM_CORE_BIN")) return std::filesystem::path(*bin);
  std::vector<std::filesystem::path> candidates;
  if (paths.resource_dir) candidates.push_back(*paths.resource_dir / "qlm-core" / "qlm-core");
  if (paths.exe_path && paths.exe_path->has_parent_path()) {
    auto dir = paths.exe_path->parent_path();
    candidates.push_back(dir / "qlm-core" / "qlm-core");
    candidates.push_back(dir / "qlm-core");
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

bool external_core_url_allowed(const std::string& base_url) {
  // Judged by the same parser that will send the requests.
  auto target = net::target_of(base_url);
  if (!target) return false;
  const std::string& h = target->host;
  if (target->scheme == "https") return true;
  if (target->scheme != "http") return false;
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
    std::string inner = h.substr(1, h.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

namespace {

enum class Probe { Running, Exited, Failed };

// Asks without blocking whether the process has ended, leaving it unreaped;
// remembers its status. Called with child_mu held.
Probe probe_child(ChildProcess& c, int& err) {
  if (c.exit_status) return Probe::Exited;
  int st = 0;
  switch (peek_child(c.pid, st, err)) {
    case ChildState::Running:
      return Probe::Running;
    case ChildState::Ended:
      c.exit_status = st;
      return Probe::Exited;
    case ChildState::NotOurs:
      break;
  }
  return Probe::Failed;
}

// Ends what is left of the core's process group, the core itself included
// unless it has ended, and reaps it. A process that is no longer our child
// is never signalled: its id may belong to someone else by now.
void end_child(ChildProcess& c) {
  if (auto st = kill_group_and_reap(c.pid)) c.exit_status = *st;
  c.ended.reset();
}

// Waits for the end of the recorded process, at most `limit`, or only `step`
// where its end cannot be waited for; returns at once when there is no
// record. Looks at the record under child_mu but waits without it, on a
// descriptor of its own, since kill_core may take the record (and close its
// descriptor) meanwhile.
void wait_for_child(CoreSupervisor& sup, std::chrono::milliseconds limit, std::chrono::milliseconds step) {
  UniqueFd ended;
  {
    std::lock_guard<std::mutex> g(sup.child_mu);
    if (!sup.child) return;
    int err = 0;
    // A process that is not ours any more ends no wait.
    if (probe_child(*sup.child, err) == Probe::Running) ended = sup.child->ended.dup();
  }
  wait_process_end(ended.get(), ended.get() >= 0 ? limit : std::min(limit, step));
}

void close_stdin(CoreSupervisor& sup) {
  std::lock_guard<std::mutex> g(sup.stdin_mu);
  if (sup.stdin_fd >= 0) ::close(sup.stdin_fd);
  sup.stdin_fd = -1;
}

void start_reader(const std::string& name, std::function<void()> body) {
  std::string err = spawn_named_thread(name, std::move(body));
  if (!err.empty()) fatal("[core] 起读取线程失败：" + err);
}

// One run: start the core, wait for readiness, watch it. Gives the message
// the run ended with, if any.
std::optional<std::string> run_core_once(CoreSupervisor& sup, const std::filesystem::path& exe) {
  // A process left from an earlier run (its status could not be read) must
  // not linger next to the new one.
  {
    std::lock_guard<std::mutex> g(sup.child_mu);
    if (sup.child) {
      end_child(*sup.child);
      sup.child.reset();
    }
  }

  const std::string token = make_run_token();
  // Private: the core's error output lands here.
  make_private_dirs(sup.log_dir);

  std::vector<std::string> args = {"serve", "--token-stdin"};
  if (auto api = env_utf8("QLM_API_BASE")) {
    args.push_back("--api-base");
    args.push_back(*api);
  }
  auto spawned = spawn_process(exe.string(), args,
                                    {{"QLM_APP_VERSION", sup.launch.app_version}});
  if (auto* err = std::get_if<std::string>(&spawned)) return "启动失败：" + *err;
  SpawnedProcess proc = std::get<SpawnedProcess>(spawned);
  UniqueFd ended(proc.pidfd);

  if (int err = write_all(proc.stdin_fd, token_line(token)); err != 0) {
    kill_group_and_reap(proc.pid);
    ::close(proc.stdin_fd);
    ::close(proc.stdout_fd);
    ::close(proc.stderr_fd);
    return "交令牌失败：" + os_error_text(err);
  }

  {
    std::lock_guard<std::mutex> g(sup.stdin_mu);
    if (sup.stdin_fd >= 0) ::close(sup.stdin_fd);
    sup.stdin_fd = proc.stdin_fd;
  }
  {
    std::lock_guard<std::mutex> g(sup.child_mu);
    sup.child = ChildProcess{proc.pid, ended.dup(), std::nullopt};
  }
  // A stop that came while the core was being started: stop_core may already
  // have looked for a process and found none, so this one is ended here.
  if (sup.stop.load(std::memory_order_acquire)) {
    ::close(proc.stdout_fd);
    ::close(proc.stderr_fd);
    kill_core(sup);
    return std::nullopt;
  }

  auto channel = std::make_shared<ReadinessChannel>();
  const auto log_file = sup.log_dir / "core-stderr.log";
  start_reader("core-stderr", [log_file, fd = proc.stderr_fd] { pump_core_stderr(log_file, fd); });
  // The reader also watches the process, so a core that ends while
  // something it started keeps its output open ends the wait at once.
  start_reader("core-stdout", [channel, fd = proc.stdout_fd, ended = std::make_shared<UniqueFd>(std::move(ended))] {
    read_core_stdout(fd, channel, std::move(*ended));
  });

  auto hs = channel->receive_until(std::chrono::steady_clock::now() + sup.timings.ready_timeout);
  if (!hs) {
    kill_core(sup);
    return "等待就绪超时";
  }

  sup.endpoint.set(CoreEndpoint{"http://127.0.0.1:" + std::to_string(hs->port), hs->token.value_or(token)});
  sup.status_failures.store(0);
  set_core_state(sup, CorePhase::Ready);

  // Woken by the end of the process (or by kill_core, which ends it); the
  // period only bounds how long a taken record may go unnoticed.
  for (;;) {
    wait_for_child(sup, std::chrono::milliseconds(500), std::chrono::milliseconds(500));
    std::lock_guard<std::mutex> g(sup.child_mu);
    if (!sup.child) return std::nullopt;
    int err = 0;
    switch (probe_child(*sup.child, err)) {
      case Probe::Running:
        continue;
      case Probe::Failed:
        return os_error_text(err);
      case Probe::Exited: {
        int st = *sup.child->exit_status;
        end_child(*sup.child);
        sup.child.reset();
        close_stdin(sup);
        return "进程退出：" + exit_status_text(st);
      }
    }
  }
}

}  // namespace

void core_supervisor(CoreSupervisor& sup) {
  uint64_t backoff = 1;
  if (sup.stop.load(std::memory_order_acquire)) return;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto exe = find_core_executable(sup.launch);
    std::optional<std::string> message;
    if (exe) {
      set_core_state(sup, sup.restarts.load() == 0 ? CorePhase::Starting : CorePhase::Restarting);
      message = run_core_once(sup, *exe);
    } else {
      // Looked for again after the back-off: a reinstall or a restored file
      // starts the core without restarting the application.
      message = "找不到程序文件";
    }

    if (message) log_line("[core] " + *message);
    sup.endpoint.set(std::nullopt);
    if (sup.stop.load(std::memory_order_acquire)) {
      set_core_state(sup, CorePhase::Stopped);
      return;
    }
    const uint64_t delay = restart_delay(std::chrono::steady_clock::now() - started, backoff);
    const uint32_t n = sup.restarts.fetch_add(1) + 1;
    if (exe) {
      set_core_state(sup, CorePhase::Restarting, "后台服务意外停止，正在重新启动");
    } else {
      set_core_state(sup, CorePhase::Failed, "程序文件不完整，请重新安装溪石舟");
    }
    log_line("[core] 第 " + std::to_string(n) + " 次重启，" + std::to_string(delay) + "s 后");
    if (sup.timings.backoff_sleep) {
      sup.timings.backoff_sleep(std::chrono::seconds(delay));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(delay));
    }
    backoff = next_backoff(delay);
    if (sup.stop.load(std::memory_order_acquire)) return;
  }
}

void start_core(CoreSupervisor& sup) {
  if (auto url = env_utf8("QLM_CORE_URL")) {
    std::string base = *url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // The bearer token goes wherever this points; never in clear over a network.
    if (!external_core_url_allowed(base)) {
      log_line("[core] QLM_CORE_URL 只接受本机 http 或 https 地址，已拒绝");
      set_core_state(sup, CorePhase::Failed, "QLM_CORE_URL 只接受本机 http 或 https 地址，已拒绝");
      return;
    }
    sup.endpoint.set(CoreEndpoint{base, env_utf8("QLM_CORE_TOKEN").value_or("")});
    set_core_state(sup, CorePhase::Ready);
    return;
  }
  std::string err = spawn_named_thread("core-supervisor", [&sup] { core_supervisor(sup); });
  if (!err.empty()) fatal("spawn supervisor");
}

bool wait_core_exit(CoreSupervisor& sup, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(sup.child_mu);
      if (!sup.child) return true;
      int err = 0;
      if (probe_child(*sup.child, err) == Probe::Exited) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    wait_for_child(sup, left, std::chrono::milliseconds(100));
  }
}

void kill_core(CoreSupervisor& sup) {
  close_stdin(sup);
  std::lock_guard<std::mutex> g(sup.child_mu);
  std::optional<ChildProcess> rec = std::move(sup.child);
  sup.child.reset();
  if (rec) end_child(*rec);
}

void stop_core(CoreSupervisor& sup) {
  sup.stop.store(true, std::memory_order_release);
  if (env_utf8("QLM_CORE_URL")) return;
  const auto& t = sup.timings;
  if (core_endpoint(sup)) {
    core_request(sup, "POST", "/v1/shutdown", std::nullopt, t.shutdown_limit);
    if (!wait_core_exit(sup, t.shutdown_wait)) core_request(sup, "POST", "/v1/shutdown", std::nullopt, t.shutdown_limit);
  }
  close_stdin(sup);
  wait_core_exit(sup, t.stdin_close_wait);
  kill_core(sup);
}

}  // namespace qlm::core
