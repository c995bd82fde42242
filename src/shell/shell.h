// The console shell's shared state, and the two windows: "main" (sign-in page,
// later the console) and "local" (the local control panel).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/locked.h"
#include "base/wake_channel.h"
#include "net/url.h"
#include "shell/settings.h"

namespace qlm {

namespace auth {
class AuthApi;
class SessionStore;
struct CachedToken;
struct LoginFlow;
}  // namespace auth

// The sign-in view shown by the sign-in page, as sent to it: an object whose
// "phase" names the state.
using ShellView = nlohmann::json;

struct Shell {
  Shell(Url console_base, std::shared_ptr<auth::AuthApi> auth_client,
        std::shared_ptr<auth::SessionStore> session_store, std::optional<WindowGeometry> main_geometry);

  const Url console_base;
  const std::optional<Url> local_base;
  const std::shared_ptr<auth::AuthApi> auth_client;
  const std::shared_ptr<auth::SessionStore> session_store;
  Locked<std::shared_ptr<auth::CachedToken>> token_cache;
  std::mutex refresh_lock;
  Locked<ShellView> view;
  Locked<std::shared_ptr<auth::LoginFlow>> login_flow;
  Locked<std::optional<std::string>> pending_route;
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_auto_sign_in;
  Locked<std::shared_ptr<WakeChannel>> monitor_waker;
  Locked<std::map<std::string, std::string>> download_targets;
  Locked<std::vector<std::chrono::steady_clock::time_point>> external_opens;
  Locked<std::optional<WindowGeometry>> main_geometry;
  std::atomic<uint32_t> probe_failures{0};
  std::atomic<bool> shell_page_allowed{true};
  std::atomic<bool> console_loaded{false};
  std::atomic<bool> offline_fallback{false};
  std::atomic<bool> main_hidden_by_fallback{false};
};

// The registered Shell; its absence is a programming error.
Shell& shell_state(App& app);
std::shared_ptr<Shell> try_shell_state(App& app);

void show_main(App& app);
void show_local(App& app, const std::optional<std::string>& route);
void spawn_show_local(App& app, const std::optional<std::string>& route);
void reopen_window(App& app);
void spawn_reopen(App& app, const std::string& reason);
void reload_console(App& app);
void spawn_reload_console(App& app, const std::string& reason);
void refresh_sign_out_item(App& app);

// Wakes the console monitor early.
void kick_console_monitor(App& app);

}  // namespace qlm
