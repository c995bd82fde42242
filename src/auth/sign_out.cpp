#include "auth/sign_out.h"

#include "auth/entry.h"
#include "core/http_client.h"

namespace qlm::auth {

bool has_stored_session(SignIn& s) { return s.session.store.peek() == SessionStore::Known::Session; }

SignOutChoice confirm_sign_out(SignIn& s) {
  platform::Question q;
  q.title = "退出登录";
  q.message = "退出登录？";
  q.detail = "退出后，这台电脑仍会照常发布已安排的内容。";
  q.accept = "退出登录";
  q.cancel = "取消";
  q.check = "同时断开这台电脑";
  const auto answer = s.platform.ask(q);
  if (!answer || !answer->accepted) return SignOutChoice::Cancelled;
  return answer->checked ? SignOutChoice::Disconnect : SignOutChoice::Keep;
}

void perform_sign_out(SignIn& s, bool disconnect) {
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

void tray_sign_out(SignIn& s) {
  const SignOutChoice choice = confirm_sign_out(s);
  if (choice == SignOutChoice::Cancelled) return;
  perform_sign_out(s, choice == SignOutChoice::Disconnect);
  if (s.hooks.show_main) s.hooks.show_main();
}

}  // namespace qlm::auth
