#include "auth/entry.h"

#include <algorithm>

#include "auth/sign_in.h"

namespace qlm::auth {

bool enter_console(SignIn& s) {
  LoadedSession loaded = s.session.store.load();
  if (loaded.state == LoadedSession::State::Unavailable) return false;
  if (loaded.state == LoadedSession::State::None) {
    set_view(s, ShellView::signed_out());
    if (s.hooks.show_shell_page) s.hooks.show_shell_page();
    return true;
  }
  if (current_view(s).phase != ShellView::Phase::SignedIn) set_view(s, ShellView::finishing());
  auto token = s.session.get_or_refresh_token(std::nullopt);
  if (auto* err = std::get_if<AccessError>(&token)) {
    if (err->kind == AccessError::Kind::Unavailable) return false;
    set_view(s, ShellView::signed_out(err->kind == AccessError::Kind::SignedOut ? std::string("登录已过期，请重新登录")
                                                                                  : err->message));
    if (s.hooks.show_shell_page) s.hooks.show_shell_page();
  }
  return true;
}

void run_startup_entry(SignIn& s, const CancelToken& cancel) {
  for (int pause = 3; !(s.hooks.enter_console && s.hooks.enter_console()); pause = std::min(pause * 2, 30)) {
    if (cancel.wait_for(std::chrono::seconds(pause))) return;
  }
}

}  // namespace qlm::auth
