// Signing this computer in: the sign-in view, the running device sign-in,
// the session with its access tokens, and the sign-in page's commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "auth/api.h"
#include "auth/flow.h"
#include "auth/tokens.h"
#include "auth/view.h"
#include "base/listeners.h"
#include "base/locked.h"
#include "base/thread_group.h"
#include "commands/commands.h"
#include "console/origin.h"
#include "console/pending_route.h"
#include "net/url.h"
#include "platform/platform.h"
#include "platform/secret_store.h"

namespace qlm::core {
class CoreSupervisor;
}

namespace qlm::auth {

enum class SignOutChoice : uint8_t;  // sign_out.h

// The sign-out under way, from its question to its end: callers that come
// meanwhile join it rather than ask again (sign_out.h).
struct SignOutFlight {
  std::mutex mu;
  bool under_way = false;
  std::vector<std::function<void(SignOutChoice)>> waiters;
};

// What the sign-in asks of its neighbours; setup fills these in before
// anything runs.
struct ShellHooks {
  // Window "main" forward (after a sign-in, after a callback link).
  std::function<void()> show_main;
  // The sign-in page back into window "main" when it shows the console.
  std::function<void()> show_shell_page;
  // Window "main" is about to be sent to the console: its pages lose the
  // sign-in page.
  std::function<void()> leave_shell_page;
  // Signs window "main" into the console; false only when the service
  // could not be reached.
  std::function<bool()> enter_console;
  // The console cannot be reached: the local window stands in.
  std::function<void()> fall_back_offline;
  // Outside https addresses the sign-in may open besides the console's own.
  std::function<bool(const Url&)> allowed_https_url;
  // The tray's sign-out item follows the stored session again.
  std::function<void()> refresh_sign_out_item;
  // Sign-out: the badge of window "main" goes, and so do the page commands
  // still running for the signed-out user.
  std::function<void()> clear_badge;
  std::function<void()> cancel_tasks;
};

struct SignIn {
  SignIn(platform::Platform& platform, const console::ConsoleConfig& console, core::CoreSupervisor& core,
         AuthApi& api, platform::SecretStore& secrets, Clock clock = std::chrono::steady_clock::now);
  // Cancels the running sign-in and waits for every sign-in thread to end
  // (the application keeps its SignIn for good; tests do not).
  ~SignIn();
  SignIn(const SignIn&) = delete;
  SignIn& operator=(const SignIn&) = delete;

  platform::Platform& platform;
  const console::ConsoleConfig& console;
  core::CoreSupervisor& core;
  AuthApi& api;
  // The stored session, the token cache and the refresh lock.
  SessionTokens session;
  Locked<ShellView> view{ShellView::loading()};
  // The running device sign-in; a flow sets views only while it is this one.
  Locked<std::shared_ptr<LoginFlow>> login_flow;
  // When the last automatic sign-in was tried; a completed sign-in clears it.
  Locked<std::optional<std::chrono::steady_clock::time_point>> last_auto_sign_in;
  // The console route the next entry opens.
  console::PendingRoute pending_route;
  // Held while a web session goes into window "main" and while sign-out
  // forgets the session and clears the console's cookies, so a web session
  // fetched before a sign-out never lands after it.
  std::mutex web_session_mu;
  const Clock clock;
  // Every new view, on the thread that set it (setup connects the page's
  // "shell://view" event and the tray's sign-out item). Listeners must not
  // block: a flow publishes while it holds `login_flow`.
  Listeners<ShellView> view_changed;
  ShellHooks hooks;
  SignOutFlight sign_out_flight;
  // A keyring-sync thread is due and has not started yet.
  std::atomic<bool> keyring_flush_due{false};
  // Sign-in threads still running.
  ThreadGroup threads;
  // The core's pairing code; tests replace it.
  std::function<std::optional<std::string>(bool renew, const std::function<bool()>& give_up)> pairing_code;
};

// Cancels the running sign-in and waits until every thread the SignIn
// started has ended.
void end_sign_in_threads(SignIn& s);

// Runs `work` on a thread of its own that the SignIn waits for when it goes
// away; a thread that cannot start is logged and its work dropped (false).
bool spawn_sign_in_thread(SignIn& s, const std::string& name, std::function<void()> work);

// Names with a permission of their own but no command and no grant.
inline constexpr const char* kPermissionOnlyNames[] = {"sign_out_cancel", "sign_out_confirm"};

ShellView current_view(SignIn& s);
// Replaces the view and announces it; any thread.
void set_view(SignIn& s, const ShellView& view);

// Starts a device sign-in on its own thread, or, while one runs, opens its
// verification page again. Returns at once.
void start_sign_in(SignIn& s);
// The sign-in thread's body.
void run_sign_in(SignIn& s, std::shared_ptr<LoginFlow> flow, FlowSecrets secrets);
// Ends the running sign-in (if any) and shows signed_out.
void cancel_sign_in(SignIn& s);
// Hands a browser callback to the running sign-in; the deep-link handler
// calls it from its own thread.
void deliver_auth_callback(SignIn& s, AuthCallback callback);

// The verification URL: recorded for reopening and opened in the browser
// only when it is the console's own or an allowed https address.
void open_verification_url(SignIn& s, LoginFlow& flow, const std::string& url);
// Hands a URL to the desktop's default browser without waiting for it.
void open_in_browser(SignIn& s, const std::string& url);

// The start request's description of this computer.
ClientInfo client_info(const std::string& app_version);

// The answer of `shell_view`: {"view":…,"version":…,"console_host":…}.
nlohmann::ordered_json shell_view_answer(SignIn& s);

std::vector<Command> commands(SignIn& sign_in);

}  // namespace qlm::auth
