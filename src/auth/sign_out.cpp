/*
 * Confirms and carries out a sign-out. `sign_out` records each caller's callback in the shared
 * `SignOutFlight`, and only the caller that finds no sign-out under way shows the question; the
 * others just wait. An accepted answer runs `perform_sign_out` on a "sign-out" thread, then
 * `end_flight` hands the choice to every waiter and clears `under_way`. A cancelled or unanswered
 * question, or a thread that fails to start, ends the flight at once with that choice.
 */
#include "auth/sign_out.h"

#include <utility>
#include <vector>

#include "auth/entry.h"
#include "core/http_client.h"

namespace qlm::auth {

bool has_stored_session(SignIn& s) { return s.session.store.peek() == SessionStore::Known::Session; }

void confirm_sign_out(SignIn& s, std::function<void(SignOutChoice)> done) {
  platform::Question q;
  q.title = "退出登录";
  q.message = "退出登录？";
  q.detail = "退出后，这台电脑仍会照常发布已安排的内容。";
  q.accept = "退出登录";
  q.cancel = "取消";
  q.check = "同时断开这台电脑";
  s.platform.ask(q, [done = std::move(done)](std::optional<platform::Answer> answer) {
    // No answer at all (nullopt) is Unanswered; a refused dialog is Cancelled, whatever the
    // checkbox says.
    if (!answer) return done(SignOutChoice::Unanswered);
    if (!answer->accepted) return done(SignOutChoice::Cancelled);
    done(answer->checked ? SignOutChoice::Disconnect : SignOutChoice::Keep);
  });
}

void perform_sign_out(SignIn& s, bool disconnect) {
  // `exchange` takes the flow out of `login_flow`, so it can no longer publish views, and its
  // cancel flag tells its thread to stop.
  if (auto flow = s.login_flow.exchange(nullptr)) flow->cancel_flag.store(true, std::memory_order_seq_cst);
  s.pending_route.set(std::nullopt);

  const auto bearer = s.session.cached_access_token();
  const LoadedSession loaded = s.session.store.load();
  if (bearer || loaded.session) {
    // Best effort: the local sign-out goes on whatever the service says.
    s.api.revoke(bearer, bearer ? std::nullopt : std::optional<std::string>(loaded.session->refresh_token));
  }
  {
    std::lock_guard<std::mutex> g(s.web_session_mu);
    s.session.forget_session();
    clear_console_cookies(s);
  }
  if (s.hooks.cancel_tasks) s.hooks.cancel_tasks();
  if (disconnect) {
    const nlohmann::ordered_json body = {{"remove_local_logins", true}};
    core::core_request(s.core, "POST", "/v1/unpair", body, std::chrono::seconds(15));
  }
  if (s.hooks.clear_badge) s.hooks.clear_badge();
  set_view(s, ShellView::signed_out());
  if (s.hooks.show_shell_page) s.hooks.show_shell_page();
}

namespace {

// The sign-out is over: everyone who joined it hears how, and the next call
// asks again.
void end_flight(SignIn& s, SignOutChoice choice) {
  // The waiters are taken under the lock but called after it is released, so a callback that calls
  // `sign_out` again does not block on the same non-recursive mutex.
  std::vector<std::function<void(SignOutChoice)>> waiters;
  {
    std::lock_guard<std::mutex> g(s.sign_out_flight.mu);
    waiters.swap(s.sign_out_flight.waiters);
    s.sign_out_flight.under_way = false;
  }
  for (auto& done : waiters) done(choice);
}

}  // namespace

bool sign_out(SignIn& s, std::function<void(SignOutChoice)> done) {
  {
    std::lock_guard<std::mutex> g(s.sign_out_flight.mu);
    // With 64 callbacks queued, the 65th caller is refused even while a sign-out is under way.
    if (s.sign_out_flight.waiters.size() >= kSignOutWaiters) return false;
    s.sign_out_flight.waiters.push_back(std::move(done));
    // A joining caller returns here: no second dialog, and its callback waits for the first
    // flight's choice.
    if (s.sign_out_flight.under_way) return true;
    s.sign_out_flight.under_way = true;
  }
  // The answer comes on the main thread, which must not wait for the
  // service, the keyring or the core.
  confirm_sign_out(s, [&s](SignOutChoice choice) {
    if (choice == SignOutChoice::Keep || choice == SignOutChoice::Disconnect) {
      const bool started = spawn_sign_in_thread(s, "sign-out", [&s, choice] {
        perform_sign_out(s, choice == SignOutChoice::Disconnect);
        end_flight(s, choice);
      });
      if (started) return;
      // Nothing was signed out, so every waiter hears Unanswered rather than Keep or Disconnect.
      choice = SignOutChoice::Unanswered;
    }
    end_flight(s, choice);
  });
  return true;
}

void tray_sign_out(SignIn& s) {
  sign_out(s, [&s](SignOutChoice choice) {
    // Window "main" comes forward only when the user actually signed out.
    if ((choice == SignOutChoice::Keep || choice == SignOutChoice::Disconnect) && s.hooks.show_main) s.hooks.show_main();
  });
}

}  // namespace qlm::auth
