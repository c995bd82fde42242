// The application state of the host and the core engine: one per process,
// registered first by setup. Every mutable field has its own lock; no code
// holds two of them at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/locked.h"
#include "core/supervisor.h"
#include "shell/settings.h"
#include "tray/tray.h"

namespace qlm {

// Notification key to the time it was last shown; a key shown within the
// window is not shown again.
struct NotifyDedup {
  std::map<std::string, std::chrono::steady_clock::time_point> shown;
  std::chrono::seconds window{600};
};

struct AppState {
  AppState(std::shared_ptr<core::CoreSupervisor> core, ShellSettings settings);

  const std::shared_ptr<core::CoreSupervisor> core;
  // The last successful "/v1/status" answer.
  Locked<std::optional<nlohmann::json>> status_cache;
  // Where the status poller's reading of recent events stands.
  Locked<std::optional<uint64_t>> event_cursor;
  Locked<NotifyDedup> notify_dedup;
  SetOnce<tray::TrayHandles> tray;
  // A route of the local window not yet taken by its page.
  Locked<std::optional<std::string>> local_route;
  // Held while shell.json is written, so writers never interleave.
  std::mutex settings_mu;
  ShellSettings settings;
  Locked<std::optional<nlohmann::json>> pending_update;

  ShellSettings settings_copy();
};

// The registered AppState; its absence is a programming error.
AppState& app_state(App& app);
std::shared_ptr<AppState> try_app_state(App& app);

}  // namespace qlm
