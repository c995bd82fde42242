// The shared handle of the core process and its public state.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/locked.h"

namespace qlm {
class App;
}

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

// The core process started by the current run.
struct ChildProcess {
  pid_t pid = -1;
  // Known once the process has been seen to end (raw wait status).
  std::optional<int> exit_status;
};

class CoreSupervisor {
 public:
  explicit CoreSupervisor(std::filesystem::path log_dir);

  Locked<std::optional<CoreEndpoint>> endpoint;
  Locked<CoreStatus> status;
  // Held while the watch takes the process out and while kill_core kills and
  // reaps it; order: child, then stdin_fd.
  std::mutex child_mu;
  std::optional<ChildProcess> child;
  std::mutex stdin_mu;
  int stdin_fd = -1;
  const std::filesystem::path log_dir;
  std::atomic<uint32_t> restarts{0};
  std::atomic<uint32_t> status_failures{0};
  std::atomic<bool> stop{false};
};

// Stores the new state, then tells the pages ("core://state") and the tray.
void set_core_state(CoreSupervisor& sup, App& app, CorePhase phase,
                    std::optional<std::string> message = std::nullopt);
CoreStatus core_snapshot(CoreSupervisor& sup);

// Starts the core the way the environment asks: an external core when
// QLM_CORE_URL is set, else thread "core-supervisor".
void start_core(App& app, const std::shared_ptr<CoreSupervisor>& sup);

// The orderly stop at quit; blocks up to about 12 s.
void stop_core(CoreSupervisor& sup);
// Closes the core's standard input and kills and reaps it at once.
void kill_core(CoreSupervisor& sup);

}  // namespace qlm::core
