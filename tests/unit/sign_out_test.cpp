// Signing out: the question, what the answers lead to, the order of the
// steps, the revoke's credentials, the unpair request to the core, and that
// nothing of the signed-out user (a running sign-in, a pending route)
// survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

#include "auth/sign_out.h"
#include "auth_fakes.h"
#include "core/supervisor.h"
#include "core_test_support.h"
#include "platform/fake/fake_platform.h"
#include "test_support.h"

namespace qlm::auth {
namespace {

using namespace qlm::test;

struct SignedIn {
  SignedIn() {
    make_window(platform, "main", "shell.html");
    sign_in.hooks.show_shell_page = [this] { note("shell page"); };
    sign_in.hooks.show_main = [this] { note("show main"); };
    sign_in.hooks.cancel_tasks = [this] { note("cancel tasks"); };
    sign_in.hooks.clear_badge = [this] { note("clear badge"); };
    sign_in.view_changed.connect([this](const ShellView& v) { note(std::string("view ") + phase_name(v.phase)); });
    api.on_revoke = [this] { note("revoke"); };
    sign_in.session.store_sign_in(make_tokens("a1", "r1"));
    platform::Cookie cookie;
    cookie.name = "qlm_session";
    cookie.domain = "app.quillmarsh.com";
    platform.cookie_store.set_cookie(cookie);
  }
  void note(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    // Where the platform's own record stands, so both can be ordered.
    steps.emplace_back(what, platform.journal().size());
  }
  // The steps of the sign-in and the platform's "cookies clear", in order.
  std::vector<std::string> order() {
    std::vector<std::string> out;
    const auto journal = platform.journal();
    size_t j = 0;
    std::lock_guard<std::mutex> g(mu);
    for (const auto& [what, at] : steps) {
      for (; j < at; ++j)
        if (journal[j].starts_with("cookies clear")) out.push_back("cookies clear");
      out.push_back(what);
    }
    for (; j < journal.size(); ++j)
      if (journal[j].starts_with("cookies clear")) out.push_back("cookies clear");
    return out;
  }
  void answer(std::optional<platform::Answer> a) {
    platform.answer_question = [a](const platform::Question&) { return a; };
  }

  platform::FakePlatform platform;
  console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
  core::CoreSupervisor core{"/nonexistent"};
  FakeAuthApi api;
  SignIn sign_in{platform, console, core, api, platform.secrets};
  std::mutex mu;
  std::vector<std::pair<std::string, size_t>> steps;
};

TEST(SignOut, TheQuestionAndWhatEachAnswerMeans) {
  struct Case {
    std::optional<platform::Answer> answer;
    SignOutChoice choice;
  };
  const Case cases[] = {
      {platform::Answer{true, false}, SignOutChoice::Keep},
      {platform::Answer{true, true}, SignOutChoice::Disconnect},
      {platform::Answer{false, true}, SignOutChoice::Cancelled},
      {platform::Answer{false, false}, SignOutChoice::Cancelled},
      // The dialog could not be shown, or the loop ended first.
      {std::nullopt, SignOutChoice::Unanswered},
  };
  for (const auto& c : cases) {
    SignedIn s;
    s.answer(c.answer);
    std::optional<SignOutChoice> choice;
    confirm_sign_out(s.sign_in, [&](SignOutChoice given) { choice = given; });
    EXPECT_EQ(choice, c.choice);
  }
  SignedIn s;
  confirm_sign_out(s.sign_in, [](SignOutChoice) {});
  const auto q = s.platform.questions().at(0);
  EXPECT_EQ(q.message, "退出登录？");
  EXPECT_EQ(q.detail, "退出后，这台电脑仍会照常发布已安排的内容。");
  EXPECT_EQ(q.accept, "退出登录");
  EXPECT_EQ(q.cancel, "取消");
  EXPECT_EQ(q.check, "同时断开这台电脑");
}

TEST(SignOut, StepsInOrderWithTheCachedTokenAsBearer) {
  SignedIn s;
  perform_sign_out(s.sign_in, false);
  EXPECT_EQ(s.order(), (std::vector<std::string>{"revoke", "cookies clear", "cancel tasks", "clear badge",
                                                 "view signed_out", "shell page"}));
  // The bearer and an empty body.
  EXPECT_EQ(s.api.revoked, (std::vector<std::pair<std::string, std::string>>{{"a1", ""}}));
  EXPECT_FALSE(s.platform.secrets.stored(kSessionKey));
  EXPECT_FALSE(s.sign_in.session.cached_access_token());
  EXPECT_TRUE(s.platform.cookie_store.jar().empty());
  EXPECT_EQ(s.sign_in.view.get(), ShellView::signed_out());
}

TEST(SignOut, RevokeCarriesTheRefreshTokenOnlyWithoutACachedToken) {
  {
    // A new run: the session is in the keyring, no token in memory.
    platform::FakePlatform platform;
    console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
    core::CoreSupervisor core{"/nonexistent"};
    FakeAuthApi api;
    platform.secrets.put(kSessionKey, R"({"refresh_token":"r1","session_id":"s"})");
    SignIn s{platform, console, core, api, platform.secrets};
    perform_sign_out(s, false);
    EXPECT_EQ(api.revoked, (std::vector<std::pair<std::string, std::string>>{{"", "r1"}}));
    EXPECT_FALSE(platform.secrets.stored(kSessionKey));
  }
  {
    // Nothing to revoke: no request, the rest as usual.
    platform::FakePlatform platform;
    console::ConsoleConfig console = *console::compute_console_config("https://app.quillmarsh.com", "0.3.6");
    core::CoreSupervisor core{"/nonexistent"};
    FakeAuthApi api;
    SignIn s{platform, console, core, api, platform.secrets};
    perform_sign_out(s, false);
    EXPECT_TRUE(api.revoked.empty());
    EXPECT_EQ(s.view.get(), ShellView::signed_out());
  }
}

TEST(SignOut, NothingOfTheUserSurvives) {
  SignedIn s;
  auto flow = std::make_shared<LoginFlow>();
  s.sign_in.login_flow.set(flow);
  s.sign_in.pending_route.set("/tasks/abc");
  perform_sign_out(s.sign_in, false);
  EXPECT_TRUE(flow->cancel_flag.load());
  EXPECT_FALSE(s.sign_in.login_flow.get());
  EXPECT_FALSE(s.sign_in.pending_route.get());
}

TEST(SignOut, DisconnectingUnpairsTheCore) {
  TestHttpServer core_api([](const HttpRequest&, HttpConn& c) { c.send(http_answer(200, R"({"ok":true})")); });
  ScopedEnv url{"QLM_CORE_URL", core_api.base_url()};
  ScopedEnv token{"QLM_CORE_TOKEN", std::string("core-token")};
  for (bool disconnect : {false, true}) {
    SignedIn s;
    core::start_core(s.core);
    const size_t before = core_api.request_count();
    perform_sign_out(s.sign_in, disconnect);
    auto requests = core_api.requests();
    ASSERT_EQ(requests.size() - before, disconnect ? 1u : 0u);
    if (!disconnect) continue;
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/unpair");
    EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"remove_local_logins", true}}));
    EXPECT_EQ(r.headers.at("authorization"), "Bearer core-token");
  }
}

TEST(SignOut, TheTrayItemAsksFirst) {
  {
    SignedIn s;
    s.answer(platform::Answer{false, false});
    tray_sign_out(s.sign_in);
    EXPECT_TRUE(s.order().empty());
    EXPECT_TRUE(s.platform.secrets.stored(kSessionKey));
  }
  {
    SignedIn s;
    s.answer(platform::Answer{true, false});
    tray_sign_out(s.sign_in);
    // The steps run on a thread of their own.
    EXPECT_TRUE(test::wait_until([&] {
      auto order = s.order();
      return !order.empty() && order.back() == "show main";
    }));
    EXPECT_FALSE(s.platform.secrets.stored(kSessionKey));
  }
}

// The "sign_out" row and what its calls were answered, in order; the answers
// may come from any thread.
struct SignOutCalls {
  explicit SignOutCalls(SignIn& sign_in) : rows(commands(sign_in)) {
    row = &*std::find_if(rows.begin(), rows.end(), [](const Command& r) { return r.name == "sign_out"; });
  }
  void call() {
    row->body(Call{Caller{"main", "https://app.quillmarsh.com/dashboard"}, CommandArgs("sign_out", nullptr, false),
                   CancelToken(), [this](platform::IpcAnswer a) {
                     std::lock_guard<std::mutex> g(mu);
                     answers.push_back(std::move(a));
                   }});
  }
  size_t answered() {
    std::lock_guard<std::mutex> g(mu);
    return answers.size();
  }
  // Each answer as "ok <value>" or "error <value>", and how many gave it.
  std::map<std::string, size_t> tally() {
    std::map<std::string, size_t> out;
    std::lock_guard<std::mutex> g(mu);
    for (const auto& a : answers) ++out[(a.ok ? "ok " : "error ") + std::get<platform::Json>(a.value).dump()];
    return out;
  }

  std::vector<Command> rows;
  const Command* row = nullptr;
  std::mutex mu;
  std::vector<platform::IpcAnswer> answers;
};

TEST(SignOut, CommandAnswers) {
  for (bool accepted : {false, true}) {
    SignedIn s;
    s.answer(platform::Answer{accepted, false});
    SignOutCalls calls(s.sign_in);
    calls.call();
    ASSERT_TRUE(test::wait_until([&] { return calls.answered() == 1; }));
    EXPECT_EQ(calls.tally(), (std::map<std::string, size_t>{{accepted ? "ok true" : "ok false", 1}}));
    EXPECT_EQ(s.platform.secrets.stored(kSessionKey).has_value(), !accepted);
  }
}

// A page calling sign_out over and over while the question is open, and the
// tray's item among them: one dialog, one sign-out, and every caller hears
// how it ended (those beyond the limit are turned away at once). Nobody
// waits for the user: the calls return while the dialog is open.
TEST(SignOut, EveryoneAskingMeanwhileGetsTheOneAnswer) {
  struct Case {
    const char* name;
    std::optional<platform::Answer> answer;  // none: the application quits
    std::string outcome;
    bool signed_out;
  };
  const Case cases[] = {
      {"accepted", platform::Answer{true, false}, "ok true", true},
      {"cancelled", platform::Answer{false, true}, "ok false", false},
      {"quit", std::nullopt, R"(error {"code":"unavailable"})", false},
  };
  constexpr size_t kCalls = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn s;
    SignOutCalls calls(s.sign_in);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
      tray_sign_out(s.sign_in);
      for (size_t i = 0; i < kCalls; ++i) calls.call();
      returned = true;
    });
    // Whatever happened, the loop ends before the caller is waited for.
    struct Quit {
      platform::FakePlatform& platform;
      std::thread& caller;
      ~Quit() {
        platform.end_loop();
        caller.join();
      }
    } quit{s.platform, caller};
    ASSERT_TRUE(test::wait_until([&] { return returned.load(); }));
    EXPECT_EQ(s.platform.questions().size(), 1u);
    // The tray took one place.
    const size_t refused = kCalls - (kSignOutWaiters - 1);
    EXPECT_EQ(calls.tally(), (std::map<std::string, size_t>{{R"(error {"code":"rate_limited"})", refused}}));

    if (c.answer)
      ASSERT_TRUE(s.platform.answer_open_question(c.answer));
    else
      s.platform.end_loop();
    ASSERT_TRUE(test::wait_until([&] { return calls.answered() == kCalls; }));
    EXPECT_EQ(calls.tally(), (std::map<std::string, size_t>{{R"(error {"code":"rate_limited"})", refused},
                                                           {c.outcome, kSignOutWaiters - 1}}));
    const auto order = s.order();
    EXPECT_EQ(std::count(order.begin(), order.end(), "shell page"), c.signed_out ? 1 : 0);
    EXPECT_EQ(std::count(order.begin(), order.end(), "show main"), c.signed_out ? 1 : 0);
    EXPECT_EQ(s.platform.secrets.stored(kSessionKey).has_value(), !c.signed_out);

    // Over: the next call asks again.
    calls.call();
    EXPECT_EQ(s.platform.questions().size(), 2u);
  }
}

}  // namespace
}  // namespace qlm::auth
