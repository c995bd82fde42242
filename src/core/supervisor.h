// The shared handle of the core process and its public state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/listeners.h"
#include "base/locked.h"

namespace qlm::core {

enum class CorePhase { Starting, Ready, Restarting, Failed, Stopped };

const char* phase_name(CorePhase phase);

struct CoreStatus {
  CorePhase phase = CorePhase::Starting;
  uint32_t restarts = 0;
  std::optional<std::string> message;
};

// {"phase":…,"restarts":…,"message":… or null}, keys in this order.
std::string serialize_core_status(const CoreStatus& status);
nlohmann::ordered_json core_status_json(const CoreStatus& status);

struct CoreEndpoint {
  std::string base_url;
  std::string token;
};

// The core process started by the current run, not yet reaped.
struct ChildProcess {
  pid_t pid = -1;
  // Readable once the process has ended; empty where the system has none.
  UniqueFd ended;
  // Known once the process has been seen to end (raw wait status).
  std::optional<int> exit_status;
};

// The supervisor's waits and the limits of requests to its core. Tests
// change them; the application keeps the defaults.
struct CoreTimings {
  // How long a started core has to announce readiness.
  std::chrono::milliseconds ready_timeout{45000};
  // stop_core: limit of each shutdown request, the wait after the first one,
  // and the wait after standard input is closed.
  std::chrono::milliseconds shutdown_limit{2000};
  std::chrono::milliseconds shutdown_wait{5000};
  std::chrono::milliseconds stdin_close_wait{3000};
  // Sleeps the back-off between runs; empty: a plain sleep.
  std::function<void(std::chrono::seconds)> backoff_sleep;
  // Whole download of one reference image (up to 25 MiB).
  std::chrono::milliseconds image_fetch_limit{15000};
};

// What starting the core needs to know of the application.
struct CoreLaunch {
  // Passed to the core as QLM_APP_VERSION.
  std::string app_version;
  // Where a bundled core may be: the resources, and the running executable.
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> exe_path;
};

class CoreSupervisor {
 public:
  explicit CoreSupervisor(std::filesystem::path log_dir, CoreLaunch launch = {});

  Locked<std::optional<CoreEndpoint>> endpoint;
  Locked<CoreStatus> status;
  // Held while the watch takes the process out and while kill_core kills and
  // reaps it; order: child, then stdin_fd. The process is reaped only when
  // its record is taken out, so its id stays ours as long as it is here.
  std::mutex child_mu;
  std::optional<ChildProcess> child;
  std::mutex stdin_mu;
  int stdin_fd = -1;
  const std::filesystem::path log_dir;
  const CoreLaunch launch;
  std::atomic<uint32_t> restarts{0};
  std::atomic<uint32_t> status_failures{0};
  std::atomic<bool> stop{false};
  // Set before the supervisor starts; read-only afterwards.
  CoreTimings timings;
  // Every new state, on the thread that set it (setup connects the pages'
  // "core://state" event and the tray).
  Listeners<CoreStatus> state_changed;
};

// Stores the new state, then publishes it.
void set_core_state(CoreSupervisor& sup, CorePhase phase, std::optional<std::string> message = std::nullopt);
CoreStatus core_snapshot(CoreSupervisor& sup);
// A copy of where the ready core listens; none while no core is ready.
std::optional<CoreEndpoint> core_endpoint(CoreSupervisor& sup);

// Starts the core the way the environment asks: an external core when
// QLM_CORE_URL is set, else thread "core-supervisor".
void start_core(CoreSupervisor& sup);

// Body of thread "core-supervisor": starts, watches and restarts the core
// until the stop flag is seen. While no executable can be found the phase is
// Failed ("程序文件不完整…") and it is looked for again after each back-off.
void core_supervisor(CoreSupervisor& sup);

// The orderly stop at quit; blocks up to about 12 s.
void stop_core(CoreSupervisor& sup);
// True when the core process has ended (or there is none) within `wait`.
bool wait_core_exit(CoreSupervisor& sup, std::chrono::milliseconds wait);
// Closes the core's standard input and kills and reaps it at once.
void kill_core(CoreSupervisor& sup);

// Back-off between runs, in whole seconds: a run that lasted more than 120 s
// is restarted after 1 s, otherwise after the current back-off; the back-off
// then doubles up to 60.
uint64_t restart_delay(std::chrono::steady_clock::duration run_time, uint64_t backoff);
uint64_t next_backoff(uint64_t delay);

// The core executable: QLM_CORE_BIN as given, else the first regular file
// among the bundled locations.
std::optional<std::filesystem::path> find_core_executable(const CoreLaunch& launch);

// Where QLM_CORE_URL may point, since the bearer token travels there: http
// only to a loopback host (127.0.0.0/8, ::1, localhost), https anywhere.
bool external_core_url_allowed(const std::string& base_url);

// An environment variable that is set and valid UTF-8 (empty counts as set).
std::optional<std::string> env_utf8(const char* name);

}  // namespace qlm::core
