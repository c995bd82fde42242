// Entering the console: the session cookie built from the service's answer,
// the outcomes of an entry (cookie, ticket, a refused cookie, the service's
// refusals), re-authentication from the console page, the automatic
// re-login, and a sign-out racing an entry.
#include <gtest/gtest.h>

#include <condition_variable>
#include <numeric>
#include <thread>

#include "auth/entry.h"
#include "auth/sign_in.h"
#include "auth/sign_out.h"
#include "auth/web_cookie.h"
#include "auth_fakes.h"
#include "core/supervisor.h"
#include "platform/fake/fake_platform.h"
#include "test_support.h"

namespace qlm::auth {
namespace {

using namespace std::chrono_literals;
using platform::Cookie;
using Time = std::chrono::steady_clock::time_point;

// The console's base address; cookies with no domain of their own take its host.
const Url kConsole = *Url::parse("https://app.quillmarsh.com/");

// Only the name and value are set; every other attribute keeps its default. The value is searched
// for in the logs later.
ServiceCookie session_cookie() {
  ServiceCookie c;
  c.name = "qlm_session";
  c.value = "v-secret-7";
  return c;
}

// A cookie of an earlier web session.
Cookie earlier_cookie() {
  // Placed in the jar so a test can see whether signing out clears the console's cookies.
  Cookie c;
  c.name = "old";
  c.value = "x";
  c.domain = "app.quillmarsh.com";
  return c;
}

// dashboard_url points somewhere else, so a test can show it is the pending route, not this
// address, that opens.
WebSession with_cookie(ServiceCookie c = session_cookie()) {
  WebSession w;
  w.cookie = std::move(c);
  w.dashboard_url = "https://app.quillmarsh.com/somewhere-else";
  return w;
}

// Only enter_url is set, so this answer carries a ticket and no cookie.
WebSession with_ticket(std::string url) {
  WebSession w;
  w.enter_url = std::move(url);
  return w;
}

// ---- The cookie ----

TEST(ConsoleCookie, AttributesFollowTheAnswer) {
  struct Case {
    const char* name;
    std::function<void(ServiceCookie&)> edit;
    const char* base;
    std::function<void(const Cookie&)> expect;
  };
  // SameSite is matched case-sensitively: only "Strict" and "strict" give Strict, and anything
  // else gives Lax. Secure is dropped over plain http. A missing max_age makes a session cookie, a
  // negative one becomes 0, and a huge one is clamped to platform::kMaxCookieAge. A domain equal
  // to the host in any case stays host-only and lowercased, a leading dot is kept, and a parent
  // domain gains a dot.
  const Case cases[] = {
      {"defaults: host-only, secure, http-only, Lax, a session cookie", [](ServiceCookie&) {}, nullptr,
       [](const Cookie& c) {
         EXPECT_EQ(c.name, "qlm_session");
         EXPECT_EQ(c.value, "v-secret-7");
         EXPECT_EQ(c.domain, "app.quillmarsh.com");
         EXPECT_EQ(c.path, "/");
         EXPECT_TRUE(c.secure);
         EXPECT_TRUE(c.http_only);
         EXPECT_EQ(c.same_site, Cookie::SameSite::Lax);
         EXPECT_FALSE(c.max_age);
       }},
      {"Strict", [](ServiceCookie& c) { c.same_site = "Strict"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.same_site, Cookie::SameSite::Strict); }},
      {"strict", [](ServiceCookie& c) { c.same_site = "strict"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.same_site, Cookie::SameSite::Strict); }},
      {"STRICT is Lax", [](ServiceCookie& c) { c.same_site = "STRICT"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.same_site, Cookie::SameSite::Lax); }},
      {"None is Lax", [](ServiceCookie& c) { c.same_site = "None"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.same_site, Cookie::SameSite::Lax); }},
      {"secure over http is not Secure", [](ServiceCookie&) {}, "http://127.0.0.1:8080/",
       [](const Cookie& c) {
         EXPECT_FALSE(c.secure);
         EXPECT_EQ(c.domain, "127.0.0.1");
       }},
      {"not secure, not http-only", [](ServiceCookie& c) { c.secure = false; c.http_only = false; }, nullptr,
       [](const Cookie& c) {
         EXPECT_FALSE(c.secure);
         EXPECT_FALSE(c.http_only);
       }},
      {"path kept", [](ServiceCookie& c) { c.path = "/app"; }, nullptr, [](const Cookie& c) { EXPECT_EQ(c.path, "/app"); }},
      {"max_age kept", [](ServiceCookie& c) { c.max_age = 86400; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.max_age, 86400); }},
      {"max_age 0 is expired", [](ServiceCookie& c) { c.max_age = 0; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.max_age, 0); }},
      {"a negative max_age is expired, never a session cookie", [](ServiceCookie& c) { c.max_age = -1; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.max_age, 0); }},
      {"the lowest max_age", [](ServiceCookie& c) { c.max_age = INT64_MIN; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.max_age, 0); }},
      {"a max_age beyond the store's range is clamped", [](ServiceCookie& c) { c.max_age = INT64_MAX; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.max_age, platform::kMaxCookieAge); }},
      {"the console's host stays host-only", [](ServiceCookie& c) { c.domain = "App.QuillMarsh.com"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.domain, "app.quillmarsh.com"); }},
      {"a dotted host is a domain cookie", [](ServiceCookie& c) { c.domain = ".app.quillmarsh.com"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.domain, ".app.quillmarsh.com"); }},
      {"a parent reaches the console's host", [](ServiceCookie& c) { c.domain = "quillmarsh.com"; }, nullptr,
       [](const Cookie& c) { EXPECT_EQ(c.domain, ".quillmarsh.com"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceCookie config = session_cookie();
    c.edit(config);
    // console_cookie returns either the cookie or an error string; the ASSERT prints that string
    // if a case is refused.
    auto built = console_cookie(config, c.base ? *Url::parse(c.base) : kConsole);
    ASSERT_TRUE(std::holds_alternative<Cookie>(built)) << std::get<std::string>(built);
    c.expect(std::get<Cookie>(built));
  }
}

TEST(ConsoleCookie, DomainsOutsideTheConsoleAndBrokenValuesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(ServiceCookie&)> edit;
  };
  // Refused: a domain that is not the host or a registrable parent of it, an empty or invalid
  // name, a value or path with separators, line breaks or NUL, a path without a leading slash, and
  // a value of kMaxCookieBytes.
  const Case cases[] = {
      {"another site", [](ServiceCookie& c) { c.domain = "evil.example"; }},
      {"a public suffix", [](ServiceCookie& c) { c.domain = "com"; }},
      {"a public suffix with a dot", [](ServiceCookie& c) { c.domain = ".com"; }},
      {"not on a label boundary", [](ServiceCookie& c) { c.domain = "illmarsh.com"; }},
      {"a child of the console", [](ServiceCookie& c) { c.domain = "x.app.quillmarsh.com"; }},
      {"empty", [](ServiceCookie& c) { c.domain = ""; }},
      {"just a dot", [](ServiceCookie& c) { c.domain = "."; }},
      {"empty name", [](ServiceCookie& c) { c.name = ""; }},
      {"name with =", [](ServiceCookie& c) { c.name = "a=b"; }},
      {"value with ;", [](ServiceCookie& c) { c.value = "v; Domain=evil.example"; }},
      {"value with a line break", [](ServiceCookie& c) { c.value = "v\r\nSet-Cookie: x=y"; }},
      {"value with NUL", [](ServiceCookie& c) { c.value = std::string("v\0w", 3); }},
      {"path without a slash", [](ServiceCookie& c) { c.path = "tasks"; }},
      {"path with ;", [](ServiceCookie& c) { c.path = "/;x"; }},
      {"too long", [](ServiceCookie& c) { c.value = std::string(kMaxCookieBytes, 'v'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceCookie config = session_cookie();
    c.edit(config);
    EXPECT_TRUE(std::holds_alternative<std::string>(console_cookie(config, kConsole)));
  }
}

TEST(ConsoleCookie, DomainFitsOnlyTheHostAndRegistrableParents) {
  struct Case {
    const char* domain;
    const char* host;
    bool fits;
  };
  // Matching ignores case and a leading dot and must fall on a label boundary. Public suffixes
  // never fit, and that includes hosting suffixes and unknown top-level names. An IP address fits
  // only itself.
  const Case cases[] = {
      {"app.quillmarsh.com", "app.quillmarsh.com", true},
      {"quillmarsh.com", "app.quillmarsh.com", true},
      {"QUILLMARSH.COM", "app.quillmarsh.com", true},
      {".quillmarsh.com", "a.b.quillmarsh.com", true},
      {"com", "app.quillmarsh.com", false},
      {"example.co.uk", "console.example.co.uk", true},
      {"co.uk", "console.example.co.uk", false},
      // Each user's page under a hosting suffix is its own site.
      {"github.io", "team.github.io", false},
      {"team.github.io", "team.github.io", true},
      // An unknown top-level name counts as public.
      {"internal", "console.internal", false},
      {"corp.internal", "console.corp.internal", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"0.0.1", "127.0.0.1", false},
      {"1", "127.0.0.1", false},
      {"localhost", "localhost", true},
      {"ample.com", "example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cookie_domain_fits(c.domain, c.host), c.fits) << c.domain << " for " << c.host;
}

// ---- Entries ----

// A signed-in computer on the fake platform: a stored session, a valid
// access token, window "main" on the sign-in page.
struct World {
  World() {
    // Each hook only counts or records its calls, so the tests can check which side effects an
    // entry caused.
    main = make_window(platform, "main", "shell.html");
    sign_in.hooks.show_shell_page = [this] { ++shell_pages; };
    sign_in.hooks.fall_back_offline = [this] { ++fallbacks; };
    sign_in.hooks.refresh_sign_out_item = [this] { ++item_refreshes; };
    sign_in.hooks.leave_shell_page = [this] {
      std::lock_guard<std::mutex> g(mu);
      // Records how many navigations had already gone out when the sign-in page was left.
      left_shell_page_at.push_back(navigations().size());
    };
    sign_in.view_changed.connect([this](const ShellView& v) {
      std::lock_guard<std::mutex> g(mu);
      views.push_back(v);
    });
    // Every World starts signed in with access token "a1" and refresh token "r1".
    sign_in.session.store_sign_in(make_tokens("a1", "r1"));
  }

  // Reads the fake window's call log and keeps the targets of entries starting with "navigate " (9
  // characters).
  std::vector<std::string> navigations() {
    std::vector<std::string> out;
    for (const auto& call : main->calls())
      if (call.starts_with("navigate ")) out.push_back(call.substr(9));
    return out;
  }
  std::vector<ShellView> seen() {
    std::lock_guard<std::mutex> g(mu);
    return views;
  }
  bool has_session() { return platform.secrets.stored(kSessionKey).has_value(); }

  // The clock starts at 1000s past the epoch. Tests advance it to cross the rate windows, and
  // sign_in reads it through the lambda below.
  Time now = Time{} + 1000s;
  platform::FakePlatform platform;
  console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
  core::CoreSupervisor core{"/nonexistent"};
  FakeAuthApi api;
  // Declared after every member it is given, so those members are already built when it is.
  SignIn sign_in{platform, console, core, api, platform.secrets, [this] { return now; }};
  std::shared_ptr<platform::FakeWindow> main;
  // These are atomic because the hooks may fire from sign-in threads.
  std::atomic<int> shell_pages{0};
  std::atomic<int> fallbacks{0};
  std::atomic<int> item_refreshes{0};
  std::mutex mu;
  std::vector<ShellView> views;
  // How many navigations had gone out each time the sign-in page was left.
  std::vector<size_t> left_shell_page_at;
};

TEST(ConsoleEntry, OutcomesByTheServiceAnswer) {
  const std::string enter = "https://app.quillmarsh.com/enter?ticket=t-secret";
  const ShellView finishing = ShellView::finishing();
  // answers are given out in order, one per web-session request. tickets is the ticket flag each
  // request carried. pending_after is the route left waiting, and session_kept says whether the
  // stored session survives.
  struct Case {
    const char* name;
    std::vector<ApiResult<WebSession>> answers;
    bool store_refuses = false;
    EntryOutcome outcome;
    std::vector<ShellView> views;
    std::vector<std::string> navigations;
    std::vector<bool> tickets;
    std::optional<std::string> pending_after;
    bool session_kept = true;
  };
  const std::string expired = "登录已过期，请重新登录";
  // The cookie path opens the pending route. A ticket opens only its own https console address. A
  // refused cookie leads to exactly one ticket request. 401s, session_revoked and 403s sign out
  // with a message, and only 401 and revoked forget the session. 503 and transport errors leave
  // the route waiting.
  const Case cases[] = {
      {"cookie: stored, then the pending route opens (not dashboard_url)", {with_cookie()}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_in()}, {"https://app.quillmarsh.com/tasks/abc"}, {false}, std::nullopt},
      {"ticket: its own address opens, the route is not used", {with_ticket(enter)}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_in()}, {enter}, {false}, std::nullopt},
      {"ticket of another host: nothing opens", {with_ticket("https://evil.example/enter?ticket=t")}, false,
       EntryOutcome::Unavailable, {finishing}, {}, {false}, "/tasks/abc"},
      {"ticket over http: nothing opens", {with_ticket("http://app.quillmarsh.com/enter?ticket=t")}, false,
       EntryOutcome::Unavailable, {finishing}, {}, {false}, "/tasks/abc"},
      {"ticket that does not parse", {with_ticket("https://[bad/enter")}, false, EntryOutcome::Unavailable,
       {finishing}, {}, {false}, "/tasks/abc"},
      {"refused cookie: one ticket instead", {with_cookie(), with_ticket(enter)}, true, EntryOutcome::Done,
       {finishing, ShellView::signed_in()}, {enter}, {false, true}, std::nullopt},
      {"refused cookie, and the ticket request answers a cookie again: no third request",
       {with_cookie(), with_cookie(), with_cookie()}, true, EntryOutcome::Unavailable, {finishing}, {}, {false, true},
       "/tasks/abc"},
      {"a cookie for another site is refused before the store: ticket",
       {with_cookie([] {
          ServiceCookie c = session_cookie();
          c.domain = "evil.example";
          return c;
        }()),
        with_ticket(enter)},
       false, EntryOutcome::Done, {finishing, ShellView::signed_in()}, {enter}, {false, true}, std::nullopt},
      {"refused cookie, then the ticket request is refused for good",
       {with_cookie(), ApiError::http(403, "tenant_suspended")}, true, EntryOutcome::Done,
       {finishing, ShellView::signed_out("你的团队已停用，请联系管理员")}, {}, {false, true}, std::nullopt},
      {"401 twice: signed out", {ApiError::http(401), ApiError::http(401)}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_out(expired)}, {}, {false, false}, std::nullopt, false},
      {"session_revoked: signed out", {ApiError::http(403, "session_revoked")}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_out(expired)}, {}, {false}, std::nullopt, false},
      {"403 tenant_suspended", {ApiError::http(403, "tenant_suspended")}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_out("你的团队已停用，请联系管理员")}, {}, {false}, std::nullopt},
      {"403 otherwise", {ApiError::http(403, "forbidden")}, false, EntryOutcome::Done,
       {finishing, ShellView::signed_out("没有权限打开溪石舟")}, {}, {false}, std::nullopt},
      {"503: the route waits", {ApiError::http(503)}, false, EntryOutcome::Unavailable, {finishing}, {}, {false},
       "/tasks/abc"},
      {"no answer: the route waits", {ApiError::transport()}, false, EntryOutcome::Unavailable, {finishing}, {},
       {false}, "/tasks/abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Two 401 answers give two requests; the refresh fallback supplies new tokens for the retry.
    w.api.web_sessions.answers.assign(c.answers.begin(), c.answers.end());
    w.api.refreshes.fallback = make_tokens("a2", "r2");
    // A cookie of an earlier web session, for the signed-out cases.
    w.platform.cookie_store.set_cookie(earlier_cookie());
    if (c.store_refuses) w.platform.cookie_store.refuse = [](const Cookie&) { return std::string("存不进去"); };
    w.sign_in.pending_route.set("/tasks/abc");
    // Stderr is captured so the test can check that neither secret reaches the log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(enter_console_outcome(w.sign_in), c.outcome);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(w.seen(), c.views);
    EXPECT_EQ(w.navigations(), c.navigations);
    // The sign-in page was out of reach before each console load went out.
    std::vector<size_t> before_each(c.navigations.size());
    std::iota(before_each.begin(), before_each.end(), size_t{0});
    EXPECT_EQ(w.left_shell_page_at, before_each);
    EXPECT_EQ(w.api.web_session_tickets, c.tickets);
    EXPECT_EQ(w.sign_in.pending_route.get(), c.pending_after);
    EXPECT_EQ(w.has_session(), c.session_kept);
    // Signed out: the console's cookies went with the session.
    const bool signed_out = !c.session_kept;
    // The jar is empty exactly when the session was forgotten, so the earlier cookie goes only on
    // a real sign-out.
    EXPECT_EQ(w.platform.cookie_store.jar().empty(), signed_out);
    // The sign-in page is shown once, and only when the last view is SignedOut.
    EXPECT_EQ(w.shell_pages.load(), c.views.back().phase == ShellView::Phase::SignedOut ? 1 : 0);
    // Neither the cookie's value nor the ticket reaches the log.
    EXPECT_EQ(log.find("v-secret-7"), std::string::npos);
    EXPECT_EQ(log.find("t-secret"), std::string::npos);
    if (c.store_refuses) {
      EXPECT_NE(log.find("[shell] 写 Cookie 失败，改用进入票据：存不进去\n"), std::string::npos);
    }
  }
}

// With no pending route the dashboard opens. The stored cookie keeps the answer's max_age and
// SameSite, and the request used the cached token "a1".
TEST(ConsoleEntry, TheStoredCookieIsTheAnswersAndTheDefaultRouteIsTheDashboard) {
  World w;
  ServiceCookie config = session_cookie();
  config.max_age = 86400;
  config.same_site = "Strict";
  w.api.web_sessions.answers = {with_cookie(config)};
  EXPECT_TRUE(enter_console(w.sign_in));
  EXPECT_EQ(w.navigations(), std::vector<std::string>{"https://app.quillmarsh.com/dashboard"});
  auto jar = w.platform.cookie_store.jar();
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar[0].value, "v-secret-7");
  EXPECT_EQ(jar[0].domain, "app.quillmarsh.com");
  EXPECT_EQ(jar[0].max_age, 86400);
  EXPECT_EQ(jar[0].same_site, Cookie::SameSite::Strict);
  // The cached access token went with the request.
  EXPECT_EQ(w.api.web_session_tokens, std::vector<std::string>{"a1"});
}

// Each route, joined onto the base, would change the origin, so the entry opens an address on the
// console's origin instead.
TEST(ConsoleEntry, PendingRoutesStayOnTheConsole) {
  // A stored route that would join into another origin opens the console's
  // base instead.
  for (const char* route : {"//evil.example/x", "/https://evil.example/", "/javascript:alert(1)"}) {
    World w;
    w.api.web_sessions.answers = {with_cookie()};
    w.sign_in.pending_route.set(route);
    EXPECT_TRUE(enter_console(w.sign_in));
    ASSERT_EQ(w.navigations().size(), 1u) << route;
    EXPECT_EQ(Url::parse(w.navigations()[0])->origin(), "https://app.quillmarsh.com") << route;
  }
}

// With no session there is no web-session request. The route waits for a later sign-in.
TEST(ConsoleEntry, WithoutASessionTheSignInPageShowsAndTheRouteWaits) {
  World w;
  w.sign_in.session.forget_session();
  w.sign_in.pending_route.set("/tasks/abc");
  EXPECT_TRUE(enter_console(w.sign_in));
  EXPECT_EQ(w.seen(), std::vector<ShellView>{ShellView::signed_out()});
  EXPECT_EQ(w.shell_pages, 1);
  EXPECT_EQ(w.sign_in.pending_route.get(), "/tasks/abc");
  EXPECT_TRUE(w.api.web_session_tokens.empty());
}

// A sign-in with nothing stored and no window yet.
class BareEntry : public ::testing::Test {
 protected:
  platform::FakePlatform platform;
  console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
  core::CoreSupervisor core{"/nonexistent"};
  FakeAuthApi api;
  SignIn s{platform, console, core, api, platform.secrets};
};

// One failed keyring read gives StoreUnavailable and leaves the view on loading.
TEST_F(BareEntry, AKeyringThatCannotTellChangesNothing) {
  platform.secrets.fail_next_reads(1);
  EXPECT_EQ(enter_console_outcome(s), EntryOutcome::StoreUnavailable);
  EXPECT_EQ(current_view(s), ShellView::loading());
}

// No Secret Service at start: the sign-in page says why instead of waiting
// for good; a keyring that comes later with a stored session is entered.
TEST_F(BareEntry, AKeyringThatComesLateStillGivesItsSession) {
  auto main = make_window(platform, "main", "shell.html");
  platform.secrets.put(kSessionKey, serialize_session({"r1", "s-1"}));
  // An absent keyring still lets the entry finish, showing a message on the sign-in page.
  platform.secrets.set_absent(true);
  EXPECT_EQ(enter_console_outcome(s), EntryOutcome::Done);
  EXPECT_EQ(current_view(s), ShellView::signed_out("没有找到钥匙串，这次登录只在本次运行中有效"));

  platform.secrets.set_absent(false);
  api.refreshes.answers = {make_tokens("a2", "r2")};
  api.web_sessions.answers = {with_cookie()};
  // The keyring change runs on_keyring_changed. end_sign_in_threads waits for its work, which
  // refreshes with "r1" and stores "r2" while keeping "s-1".
  platform.secrets.watch([this] { on_keyring_changed(s); });
  platform.secrets.announce_change();
  end_sign_in_threads(s);
  EXPECT_EQ(current_view(s), ShellView::signed_in());
  EXPECT_EQ(api.refreshed, std::vector<std::string>{"r1"});
  EXPECT_EQ(platform.secrets.stored(kSessionKey), serialize_session({"r2", "s-1"}));
}

// With no "main" window nothing is stored, and the default route is left pending.
TEST_F(BareEntry, WithoutWindowMainTheEntryIsUnavailable) {
  s.session.store_sign_in(make_tokens("a1", "r1"));
  api.web_sessions.answers = {with_cookie()};
  EXPECT_EQ(enter_console_outcome(s), EntryOutcome::Unavailable);
  EXPECT_EQ(s.pending_route.get(), console::kDefaultRoute);
  EXPECT_TRUE(platform.cookie_store.jar().empty());
}

// A sign-out while the web session is on its way: the answer arrives for a
// session that has ended and never reaches window "main".
TEST(ConsoleEntry, AWebSessionFetchedBeforeASignOutIsDropped) {
  World w;
  std::mutex mu;
  std::condition_variable cv;
  bool asked = false, release = false;
  // The fake API call blocks here. asked tells the test the request is under way, and release lets
  // it return once the sign-out has run.
  w.api.on_web_session = [&] {
    std::unique_lock<std::mutex> lk(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  w.api.web_sessions.answers = {with_cookie()};
  w.sign_in.pending_route.set("/tasks/abc");
  // The starting value is not Done, so the Done check below proves the thread wrote its result.
  EntryOutcome outcome = EntryOutcome::Unavailable;
  std::thread entry([&] { outcome = enter_console_outcome(w.sign_in); });
  {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return asked; });
  }
  perform_sign_out(w.sign_in, false);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  entry.join();
  // The entry still reports Done, yet it stores no cookie, opens nothing and leaves no pending
  // route.
  EXPECT_EQ(outcome, EntryOutcome::Done);
  EXPECT_TRUE(w.platform.cookie_store.jar().empty());
  EXPECT_TRUE(w.navigations().empty());
  EXPECT_EQ(w.seen().back(), ShellView::signed_out());
  EXPECT_FALSE(w.sign_in.pending_route.get());
}

// ---- Re-authentication ----

TEST(Reauth, SilentIsSpacedTenSecondsApartAndLeavesTheView) {
  World w;
  w.api.web_sessions.fallback = with_cookie();
  // nullopt means success; a refusal comes back as a string.
  EXPECT_EQ(reauth_silent(w.sign_in), std::nullopt);
  // Stored only: no navigation, no view.
  EXPECT_EQ(w.platform.cookie_store.jar().size(), 1u);
  EXPECT_TRUE(w.navigations().empty());
  // At 9999ms the call is "too_frequent"; at exactly 10s it is allowed again. The refused call
  // never reached the API, so only two tokens were sent.
  w.now += 9999ms;
  EXPECT_EQ(reauth_silent(w.sign_in), "too_frequent");
  w.now += 1ms;
  EXPECT_EQ(reauth_silent(w.sign_in), std::nullopt);
  EXPECT_EQ(w.api.web_session_tokens.size(), 2u);
  EXPECT_TRUE(w.seen().empty());
}

TEST(Reauth, SilentRefusals) {
  struct Case {
    ApiResult<WebSession> answer;
    std::optional<std::string> refusal;
    int item_refreshes;
  };
  // A revoked session answers "signed_out" and refreshes the sign-out item once. A suspended team
  // answers with its message. A ticket for another host, like a 503, answers "unavailable".
  const Case cases[] = {
      {ApiError::http(403, "session_revoked"), "signed_out", 1},
      {ApiError::http(503), "unavailable", 0},
      {ApiError::http(403, "tenant_suspended"), "你的团队已停用，请联系管理员", 0},
      {with_ticket("https://evil.example/enter"), "unavailable", 0},
  };
  for (const auto& c : cases) {
    World w;
    w.platform.cookie_store.set_cookie(earlier_cookie());
    w.api.web_sessions.answers = {c.answer};
    EXPECT_EQ(reauth_silent(w.sign_in), c.refusal);
    EXPECT_EQ(w.item_refreshes, c.item_refreshes);
    // The view stays, and so do the console's cookies.
    EXPECT_TRUE(w.seen().empty());
    EXPECT_EQ(w.platform.cookie_store.jar().size(), 1u);
  }
}

// The command's answers for the console page.
TEST(Reauth, CommandAnswers) {
  World w;
  // Finds the "reauth" row, which must be present.
  auto rows = commands(w.sign_in);
  const Command& reauth = *std::find_if(rows.begin(), rows.end(), [](const Command& r) { return r.name == "reauth"; });
  // The answer is read right after body returns, so this expects the callback to have run by then.
  auto call = [&](platform::Json args) {
    platform::IpcAnswer answer;
    reauth.body(Call{Caller{"main", "https://app.quillmarsh.com/dashboard"}, CommandArgs("reauth", args, false),
                     CancelToken(), [&](platform::IpcAnswer a) { answer = std::move(a); }});
    return answer;
  };
  w.api.web_sessions.answers = {with_cookie(), ApiError::http(403, "session_revoked")};
  // A null "interactive" succeeds with a null answer. The next call within 10s is "rate_limited"
  // rather than "too_frequent".
  auto ok = call({{"interactive", nullptr}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(std::get<platform::Json>(ok.value), nullptr);
  auto limited = call(platform::Json::object());
  EXPECT_EQ(std::get<platform::Json>(limited.value).dump(), R"({"code":"rate_limited"})");
  w.now += 10s;
  auto out = call({{"interactive", false}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(std::get<platform::Json>(out.value).dump(), R"({"code":"signed_out"})");
  w.now += 10s;
  // The revoked answer signed out, so a new session is stored before the next call. A suspended
  // team then comes back to the page as "unavailable".
  w.sign_in.session.store_sign_in(make_tokens("a3", "r3"));
  w.api.web_sessions.answers = {ApiError::http(403, "tenant_suspended")};
  EXPECT_EQ(std::get<platform::Json>(call({}).value).dump(), R"({"code":"unavailable"})");
}

TEST(Reauth, InteractiveRemembersTheConsolePageButNotTheLoginPage) {
  struct Case {
    const char* url;
    std::optional<std::string> pending;
  };
  // Only a console page other than the login pages and the root is remembered, as its path and
  // query without the fragment.
  const Case cases[] = {
      {"https://app.quillmarsh.com/contents/7?tab=a#top", "/contents/7?tab=a"},
      {"https://app.quillmarsh.com/login?next=x", std::nullopt},
      {"https://app.quillmarsh.com/logins", std::nullopt},
      {"https://app.quillmarsh.com/", std::nullopt},
      {"qlm://localhost/shell.html", std::nullopt},
      {"https://evil.example/contents/7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    World w;
    w.main->state().url = c.url;
    // A sign-in already under way: it is only opened again.
    auto flow = std::make_shared<LoginFlow>();
    flow->verification_url.set("https://app.quillmarsh.com/device?code=ABCD");
    w.sign_in.login_flow.set(flow);
    reauth_interactive(w.sign_in);
    EXPECT_EQ(w.sign_in.pending_route.get(), c.pending);
    EXPECT_EQ(w.shell_pages, 1);
    // Its code stays on the page: no "starting" over it.
    EXPECT_TRUE(w.seen().empty());
    // Opening the verification address is queued work; pump runs it.
    w.platform.pump();
    EXPECT_EQ(w.platform.opened_urls(), std::vector<std::string>{"https://app.quillmarsh.com/device?code=ABCD"});
    w.sign_in.login_flow.set(nullptr);
  }
}

// A second automatic sign-in within 120s of any automatic attempt is refused with a message and no
// request. A silent reauthentication sets the same stamp.
TEST(AutoRelogin, AtMostOnceInTwoMinutesOfAnyAutomaticAttempt) {
  World w;
  w.api.web_sessions.fallback = with_cookie();
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.seen().back(), ShellView::signed_in());
  w.now += 119s;
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.seen().back(), ShellView::signed_out("没能自动登录，请重新登录"));
  EXPECT_EQ(w.api.web_session_tokens.size(), 1u);
  w.now += 1s;
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.seen().back(), ShellView::signed_in());
  // A silent re-authentication counts too.
  w.now += 200s;
  EXPECT_EQ(reauth_silent(w.sign_in), std::nullopt);
  w.now += 60s;
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.seen().back(), ShellView::signed_out("没能自动登录，请重新登录"));
  // A completed device sign-in clears the stamp (the flow does it).
  w.sign_in.last_auto_sign_in.set(std::nullopt);
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.seen().back(), ShellView::signed_in());
}

TEST(AutoRelogin, UnreachableFallsBackAndNoSessionShowsTheSignInPage) {
  World w;
  w.api.web_sessions.fallback = ApiError::transport();
  // A transport failure falls back to offline once. With no session the sign-in page shows, there
  // is no fallback, and no stamp is set.
  auto_relogin(w.sign_in);
  EXPECT_EQ(w.fallbacks, 1);
  World none;
  none.sign_in.session.forget_session();
  auto_relogin(none.sign_in);
  EXPECT_EQ(none.seen(), std::vector<ShellView>{ShellView::signed_out()});
  EXPECT_EQ(none.fallbacks, 0);
  EXPECT_TRUE(none.sign_in.last_auto_sign_in.get() == std::nullopt);
}

}  // namespace
}  // namespace qlm::auth
