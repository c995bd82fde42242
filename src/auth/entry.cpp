#include "auth/entry.h"

#include "auth/sign_in.h"
#include "auth/web_cookie.h"
#include "base/log.h"
#include "console/routes.h"

namespace qlm::auth {

namespace {

constexpr std::chrono::seconds kSilentSpacing{10};
constexpr std::chrono::seconds kAutomaticSpacing{120};

// Which stored session a web session was fetched for. It goes into window
// "main" only while that session is still the stored one: a sign-out or a
// new sign-in meanwhile supersedes it.
struct Fetched {
  uint64_t generation = 0;
};

Fetched fetched_now(SignIn& s) { return {s.session.store.generation()}; }

bool still_current(SignIn& s, const Fetched& f) {
  return s.session.store.generation() == f.generation && s.session.store.peek() == SessionStore::Known::Session;
}

struct Applied {
  std::optional<AccessError> error;  // none: in place
  bool superseded = false;           // dropped: the session changed meanwhile
};

Applied unavailable() { return {AccessError::unavailable()}; }

Applied apply(SignIn& s, const WebSession& web, const std::optional<std::string>& route, Fetched fetched,
              bool may_ask_for_ticket) {
  auto main = s.platform.get_window("main");
  if (!main) return unavailable();
  const Url& base = s.console.console_origin;
  if (web.enter_url) {
    auto url = Url::parse(*web.enter_url);
    if (!url || !same_origin(*url, base)) {
      // The address carries the ticket: it is not written out.
      log_line("[shell] 进入票据的地址不在控制台上，没有打开");
      return unavailable();
    }
    std::lock_guard<std::mutex> g(s.web_session_mu);
    if (!still_current(s, fetched)) return {std::nullopt, true};
    if (s.hooks.leave_shell_page) s.hooks.leave_shell_page();
    main->navigate(url->str());
    return {};
  }
  if (!web.cookie) return unavailable();

  std::optional<std::string> refusal;
  auto built = console_cookie(*web.cookie, base);
  if (auto* why = std::get_if<std::string>(&built)) {
    refusal = *why;
  } else {
    std::lock_guard<std::mutex> g(s.web_session_mu);
    if (!still_current(s, fetched)) return {std::nullopt, true};
    refusal = s.platform.cookies().set_cookie(std::get<platform::Cookie>(built));
    if (!refusal) {
      if (route) {
        if (s.hooks.leave_shell_page) s.hooks.leave_shell_page();
        main->navigate(console::console_url(base, *route).str());
      }
      return {};
    }
  }
  log_line("[shell] 写 Cookie 失败，改用进入票据：" + *refusal);
  // One ticket per entry: a service that answers the ticket request with
  // another refused cookie does not get asked again.
  if (!may_ask_for_ticket) {
    log_line("[shell] 换来的仍是写不进去的 Cookie，这次进不了控制台");
    return unavailable();
  }
  auto ticket = s.session.with_access_token(true);
  if (auto* err = std::get_if<AccessError>(&ticket)) return {*err};
  return apply(s, std::get<WebSession>(ticket), route, fetched_now(s), false);
}

// A web session for the stored session, put into window "main".
Applied fetch_and_apply(SignIn& s, const std::optional<std::string>& route) {
  auto web = s.session.with_access_token(false);
  if (auto* err = std::get_if<AccessError>(&web)) return {*err};
  return apply(s, std::get<WebSession>(web), route, fetched_now(s), true);
}

void show_sign_in_page(SignIn& s, const ShellView& view) {
  set_view(s, view);
  if (s.hooks.show_shell_page) s.hooks.show_shell_page();
}

// Under the lock of `last_auto_sign_in`: refused while the last automatic
// attempt is younger than `spacing` (whole seconds); otherwise stamped now.
bool claim_automatic_attempt(SignIn& s, std::chrono::seconds spacing) {
  const auto now = s.clock();
  return s.last_auto_sign_in.with([&](std::optional<std::chrono::steady_clock::time_point>& last) {
    // A clock that went backwards counts as no time passed.
    if (last && (now < *last || std::chrono::duration_cast<std::chrono::seconds>(now - *last) < spacing)) return false;
    last = now;
    return true;
  });
}

// Why the sign-in page shows although a session may be stored.
std::optional<std::string> unread_message(Unread why) {
  switch (why) {
    case Unread::No:
      break;
    case Unread::NoKeyring:
      return "没有找到钥匙串，这次登录只在本次运行中有效";
    case Unread::Locked:
      return "钥匙串没有解锁，读不到保存的登录，请重新登录";
  }
  return std::nullopt;
}

}  // namespace

void on_keyring_changed(SignIn& s) {
  if (s.keyring_flush_due.exchange(true)) return;
  spawn_sign_in_thread(s, "keyring-sync", [&s] {
    s.keyring_flush_due.store(false);
    if (s.session.store.flush() != SessionStore::Flushed::Found) return;
    if (s.hooks.refresh_sign_out_item) s.hooks.refresh_sign_out_item();
    // The sign-in page stood in for the session the keyring gives now.
    if (!s.login_flow.get() && current_view(s).phase == ShellView::Phase::SignedOut &&
        !enter_console(s) && s.hooks.fall_back_offline)
      s.hooks.fall_back_offline();
  });
}

EntryOutcome enter_console_outcome(SignIn& s) {
  LoadedSession loaded = s.session.store.load();
  if (loaded.state == LoadedSession::State::Unavailable) return EntryOutcome::StoreUnavailable;
  if (loaded.state == LoadedSession::State::None) {
    show_sign_in_page(s, ShellView::signed_out(unread_message(loaded.unread)));
    return EntryOutcome::Done;
  }
  if (current_view(s).phase != ShellView::Phase::SignedIn) set_view(s, ShellView::finishing());
  const std::string route = s.pending_route.exchange(std::nullopt).value_or(console::kDefaultRoute);

  const Applied applied = fetch_and_apply(s, route);
  if (applied.superseded) return EntryOutcome::Done;  // whoever changed the session shows its own view
  if (!applied.error) {
    set_view(s, ShellView::signed_in());
    return EntryOutcome::Done;
  }
  switch (applied.error->kind) {
    case AccessError::Kind::SignedOut:
      clear_console_cookies(s);
      show_sign_in_page(s, ShellView::signed_out("登录已过期，请重新登录"));
      return EntryOutcome::Done;
    case AccessError::Kind::Unavailable:
      s.pending_route.set(route);
      return EntryOutcome::Unavailable;
    case AccessError::Kind::Message:
      show_sign_in_page(s, ShellView::signed_out(applied.error->message));
      return EntryOutcome::Done;
  }
  return EntryOutcome::Done;
}

bool enter_console(SignIn& s) { return enter_console_outcome(s) == EntryOutcome::Done; }

void clear_console_cookies(SignIn& s) {
  if (!s.platform.get_window("main")) return;
  s.platform.cookies().clear_cookies(s.console.console_origin.str());
}

void reauth_interactive(SignIn& s) {
  if (auto main = s.platform.get_window("main")) {
    const auto text = main->url();
    const auto url = text ? Url::parse(*text) : std::nullopt;
    if (url && same_origin(*url, s.console.console_origin)) {
      std::string route = url->path();
      if (url->query()) route += "?" + *url->query();
      if (route != "/" && !route.starts_with("/login")) s.pending_route.set(route);
    }
  }
  // A sign-in already under way keeps its own view (its code stays on the
  // page); start_sign_in then only opens its page again.
  if (!s.login_flow.get()) set_view(s, ShellView::starting());
  if (s.hooks.show_shell_page) s.hooks.show_shell_page();
  start_sign_in(s);
}

std::optional<std::string> reauth_silent(SignIn& s) {
  if (!claim_automatic_attempt(s, kSilentSpacing)) return "too_frequent";
  const Applied applied = fetch_and_apply(s, std::nullopt);
  if (applied.superseded) return "signed_out";
  if (!applied.error) return std::nullopt;
  switch (applied.error->kind) {
    case AccessError::Kind::SignedOut:
      if (s.hooks.refresh_sign_out_item) s.hooks.refresh_sign_out_item();
      return "signed_out";
    case AccessError::Kind::Unavailable:
      return "unavailable";
    case AccessError::Kind::Message:
      return applied.error->message;
  }
  return "unavailable";
}

void auto_relogin(SignIn& s) {
  LoadedSession loaded = s.session.store.load();
  // Whether a session exists cannot be told yet: the next login page asks again.
  if (loaded.state == LoadedSession::State::Unavailable) return;
  if (loaded.state == LoadedSession::State::None) {
    show_sign_in_page(s, ShellView::signed_out());
    return;
  }
  if (!claim_automatic_attempt(s, kAutomaticSpacing)) {
    show_sign_in_page(s, ShellView::signed_out("没能自动登录，请重新登录"));
    return;
  }
  if (!enter_console(s) && s.hooks.fall_back_offline) s.hooks.fall_back_offline();
}

void spawn_auto_relogin(SignIn& s) {
  spawn_sign_in_thread(s, "auto-relogin", [&s] { auto_relogin(s); });
}

}  // namespace qlm::auth
