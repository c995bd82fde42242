/*
 * Runs the sign-in for the shell. start_sign_in stores a new LoginFlow in login_flow and spawns a
 * thread that drives run_device_flow through hooks bound to that flow. The flow's cancel flag,
 * callback channel and recorded URL are shared between that thread and the callers that cancel it,
 * deliver callbacks or reopen its page. Whether the flow is still current is checked under
 * login_flow's lock, both for view changes and at the ending, so a cancelled or replaced flow
 * changes neither the view nor the stored session. commands exposes these steps to the sign-in
 * page and the console.
 */
#include "auth/sign_in.h"

#include "auth/entry.h"
#include "auth/pairing.h"
#include "auth/sign_out.h"
#include "base/log.h"
#include "base/thread.h"
#include "platform/device.h"

namespace qlm::auth {

SignIn::SignIn(platform::Platform& p, const console::ConsoleConfig& c, core::CoreSupervisor& co,
               AuthApi& a, platform::SecretStore& secrets, Clock clock)
    : platform(p), console(c), core(co), api(a), session(a, secrets, clock), clock(clock) {
  // The lambda holds the supervisor by reference, so the supervisor must outlive this object;
  // give_up is the flow's cancel check, so a cancelled sign-in stops waiting for a core that is
  // still starting.
  pairing_code = [&co](bool renew, const std::function<bool()>& give_up) {
    PairingWaits waits;
    waits.give_up = give_up;
    return core_pairing_code(co, renew, waits);
  };
}

SignIn::~SignIn() { end_sign_in_threads(*this); }

void end_sign_in_threads(SignIn& s) {
  // The flag is set before waiting, so a running sign-in sees the cancellation and the wait below
  // can end.
  if (auto flow = s.login_flow.exchange(nullptr)) flow->cancel_flag.store(true);
  s.threads.wait();
}

ShellView current_view(SignIn& s) { return s.view.get(); }

void set_view(SignIn& s, const ShellView& view) {
  // The view is stored before it is published, so a subscriber that reads current_view sees the
  // new view.
  s.view.set(view);
  s.view_changed.publish(view);
}

namespace {

// Sets the view only while `flow` is the running sign-in, checked and set
// under the same lock, so a replaced or cancelled flow never covers the
// view of the one after it.
bool set_view_if_current(SignIn& s, const std::shared_ptr<LoginFlow>& flow, const ShellView& view) {
  return s.login_flow.with([&](std::shared_ptr<LoginFlow>& current) {
    if (current != flow) return false;
    set_view(s, view);
    return true;
  });
}

}  // namespace

ClientInfo client_info(const std::string& app_version) {
  platform::DeviceInfo d = platform::device_info();
  return ClientInfo{d.hostname, d.os, d.os_version, app_version, d.arch};
}

void open_in_browser(SignIn& s, const std::string& url) {
  // The URL is copied into the task, but the platform is captured by reference and must outlive
  // the posted task.
  platform::Platform& p = s.platform;
  // Fire and forget: nobody waits while a browser starts.
  p.post_to_main([&p, url] { p.open_url(url); });
}

void open_verification_url(SignIn& s, LoginFlow& flow, const std::string& text) {
  auto url = Url::parse(text);
  // Text that does not parse as a URL is neither opened nor recorded.
  if (!url) return;
  // Only URLs with the console's own origin, or URLs the optional allowed_https_url hook accepts,
  // pass; with no hook, only the console's origin passes.
  const bool allowed = same_origin(*url, s.console.console_origin) ||
                       (s.hooks.allowed_https_url && s.hooks.allowed_https_url(*url));
  if (!allowed) {
    log_line("[auth] 登录页地址不在允许范围内，没有打开");
    return;
  }
  // What opens, now and on "重新打开浏览器", is the parsed URL re-serialised.
  flow.verification_url.set(url->str());
  open_in_browser(s, url->str());
}

void run_sign_in(SignIn& s, std::shared_ptr<LoginFlow> flow, FlowSecrets secrets) {
  const ClientInfo client = client_info(s.console.app_version);
  // Each hook holds its own copy of flow, which keeps the LoginFlow alive for this thread even
  // after cancel_sign_in drops it from login_flow.
  auto cancelled = [flow] { return flow->cancel_flag.load(std::memory_order_acquire); };
  FlowEnv env{s.api,
              FlowHooks{
                  [&s, cancelled](bool renew) { return s.pairing_code(renew, cancelled); },
                  [&s, flow](const ShellView& v) { set_view_if_current(s, flow, v); },
                  [&s, flow](const std::string& url) { open_verification_url(s, *flow, url); },
                  cancelled,
              },
              [] { return std::chrono::steady_clock::now(); },
              [flow](std::chrono::milliseconds limit) { return flow->callbacks.receive_for(limit); }};
  // Blocks this thread until the flow yields tokens or an error; every view the flow shows
  // meanwhile goes through set_view_if_current.
  FlowOutcome outcome = run_device_flow(env, client, secrets);

  // The ending: only the current flow leaves the stored flow and the view
  // changed; one replaced or cancelled meanwhile leaves both alone.
  const SignInError* error = std::get_if<SignInError>(&outcome);
  const bool current = s.login_flow.with([&](std::shared_ptr<LoginFlow>& stored) {
    if (stored != flow) return false;
    stored.reset();
    if (!error) return true;
    // A cancelled flow returns the view to signed out only from Starting or Waiting; any other
    // phase the view has reached stays.
    if (error->kind == SignInError::Kind::Cancelled) {
      const auto phase = current_view(s).phase;
      if (phase == ShellView::Phase::Starting || phase == ShellView::Phase::Waiting) set_view(s, ShellView::signed_out());
    } else if (error->kind == SignInError::Kind::TooManyAttempts) {
      // sign_in_error_message has text for every kind but Cancelled, which this branch excludes.
      set_view(s, ShellView::cancelled(*sign_in_error_message(*error)));
    } else {
      set_view(s, ShellView::signed_out(sign_in_error_message(*error)));
    }
    return true;
  });
  if (error) return;

  const Tokens& tokens = std::get<Tokens>(outcome);
  if (!current) {
    // Cancelled or replaced while the service approved it: the session is
    // not kept, so it is not left alive at the service either.
    s.api.revoke(tokens.access_token, tokens.refresh_token);
    log_line("[auth] 这次登录已被取消，丢弃它的结果");
    return;
  }
  // A failed keyring write is only logged; the sign-in still goes on into the console.
  if (auto err = s.session.store_sign_in(tokens)) log_line("[auth] 钥匙串写入失败：" + *err);
  s.last_auto_sign_in.set(std::nullopt);
  // A missing enter_console hook counts as failing to enter, which falls back offline when that
  // hook is set.
  if (!s.hooks.enter_console || !s.hooks.enter_console()) {
    if (s.hooks.fall_back_offline) s.hooks.fall_back_offline();
  }
  if (s.hooks.show_main) s.hooks.show_main();
}

void start_sign_in(SignIn& s) {
  std::optional<std::string> reopen;
  const bool running = s.login_flow.with([&](std::shared_ptr<LoginFlow>& flow) {
    if (!flow) return false;
    reopen = flow->verification_url.get();
    return true;
  });
  // reopen stays empty until the running flow's URL has passed the allow-list, so an early click
  // opens nothing.
  if (running) {
    // Only the running sign-in's page again: no new request, no new code.
    if (reopen) open_in_browser(s, *reopen);
    return;
  }
  FlowSecrets secrets = FlowSecrets::make();
  auto flow = std::make_shared<LoginFlow>();
  // The flow is stored before the thread starts, so the thread's first check already finds it
  // current.
  s.login_flow.set(flow);
  std::string err = s.threads.spawn("sign-in", [&s, flow, secrets = std::move(secrets)]() mutable {
    run_sign_in(s, flow, std::move(secrets));
  });
  // A thread that cannot start ends the program, unlike spawn_sign_in_thread below, which logs and
  // returns false.
  if (!err.empty()) fatal("[shell] 起线程失败（sign-in）：" + err);
}

bool spawn_sign_in_thread(SignIn& s, const std::string& name, std::function<void()> work) {
  std::string err = s.threads.spawn(name, std::move(work));
  if (!err.empty()) log_line("[shell] 起线程失败（" + name + "）：" + err);
  return err.empty();
}

void cancel_sign_in(SignIn& s) {
  if (auto flow = s.login_flow.exchange(nullptr)) flow->cancel_flag.store(true, std::memory_order_seq_cst);
  // The view returns to signed out even when no sign-in was running.
  set_view(s, ShellView::signed_out());
}

void deliver_auth_callback(SignIn& s, AuthCallback callback) {
  auto flow = s.login_flow.get();
  if (!flow) {
    log_line("[auth] 没有进行中的登录，忽略回调");
    return;
  }
  // A callback the channel drops because it is full or closed goes unreported; the main window is
  // shown either way.
  flow->callbacks.send(std::move(callback));
  if (s.hooks.show_main) s.hooks.show_main();
}

nlohmann::ordered_json shell_view_answer(SignIn& s) {
  nlohmann::ordered_json answer;
  answer["view"] = shell_view_json(current_view(s));
  answer["version"] = s.console.app_version;
  // An origin without a host gives an empty console_host rather than leaving the key out.
  answer["console_host"] = s.console.console_origin.has_host() ? s.console.console_origin.host() : std::string();
  return answer;
}

std::vector<Command> commands(SignIn& s) {
  using platform::IpcAnswer;
  return {
      {.name = "shell_view", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage,
       .body = [&s](const Call& c) { c.respond(IpcAnswer::success(shell_view_answer(s))); }},
      {.name = "auth_start", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage,
       .body =
           [&s](const Call& c) {
             start_sign_in(s);
             c.respond(IpcAnswer::success(nullptr));
           }},
      {.name = "auth_cancel", .runs = Runs::Inline, .grants = {kSignInPageGrant}, .check = Check::SignInPage,
       .body =
           [&s](const Call& c) {
             cancel_sign_in(s);
             c.respond(IpcAnswer::success(nullptr));
           }},
      {.name = "reauth", .runs = Runs::Task, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .args = {{"interactive", Arg::OptionalBool}},
       .body =
           [&s](const Call& c) {
             if (c.args.optional_boolean("interactive").value_or(false)) {
               reauth_interactive(s);
               return c.respond(IpcAnswer::success(nullptr));
             }
             const auto refusal = reauth_silent(s);
             if (!refusal) return c.respond(IpcAnswer::success(nullptr));
             // Any refusal other than "too_frequent" or "signed_out" maps to Unavailable.
             const ConsoleErrorCode code = *refusal == "too_frequent" ? ConsoleErrorCode::RateLimited
                                           : *refusal == "signed_out" ? ConsoleErrorCode::SignedOut
                                                                      : ConsoleErrorCode::Unavailable;
             c.respond(IpcAnswer::failure(serialize_error_code(code)));
           }},
      // Answered when the sign-out it asked for (or joined) ends; the task
      // thread does not wait for the user.
      {.name = "sign_out", .runs = Runs::Task, .grants = {kConsoleGrant}, .check = Check::ConsoleCaller,
       .body =
           [&s](const Call& c) {
             // respond is copied into the callback, which answers when the sign-out ends; Keep and
             // Disconnect both answer true, Cancelled answers false, and Unanswered answers a
             // failure.
             const bool joined = sign_out(s, [respond = c.respond](SignOutChoice choice) {
               switch (choice) {
                 case SignOutChoice::Keep:
                 case SignOutChoice::Disconnect:
                   return respond(IpcAnswer::success(true));
                 case SignOutChoice::Cancelled:
                   return respond(IpcAnswer::success(false));
                 case SignOutChoice::Unanswered:
                   break;
               }
               respond(IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Unavailable)));
             });
             // When sign_out declines the request, the caller gets RateLimited at once.
             if (!joined) c.respond(IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::RateLimited)));
           }},
  };
}

}  // namespace qlm::auth
