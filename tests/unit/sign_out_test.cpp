// Signing out: the question, what the answers lead to, the order of the
// steps, the revoke's credentials, the unpair request to the core, and that
// nothing of the signed-out user (a running sign-in, a pending route)
// survives.
#include <gtest/gtest.h>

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
      {std::nullopt, SignOutChoice::Cancelled},
  };
  for (const auto& c : cases) {
    SignedIn s;
    s.answer(c.answer);
    EXPECT_EQ(confirm_sign_out(s.sign_in), c.choice);
  }
  SignedIn s;
  confirm_sign_out(s.sign_in);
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
    EXPECT_EQ(s.order().back(), "show main");
    EXPECT_FALSE(s.platform.secrets.stored(kSessionKey));
  }
}

TEST(SignOut, CommandAnswers) {
  for (bool accepted : {false, true}) {
    SignedIn s;
    s.answer(platform::Answer{accepted, false});
    auto rows = commands(s.sign_in);
    const Command& row = *std::find_if(rows.begin(), rows.end(), [](const Command& r) { return r.name == "sign_out"; });
    platform::IpcAnswer answer;
    row.body(Call{Caller{"main", "https://app.quillmarsh.com/dashboard"}, CommandArgs("sign_out", nullptr, false),
                  CancelToken(), [&](platform::IpcAnswer a) { answer = std::move(a); }});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(std::get<platform::Json>(answer.value), accepted);
    EXPECT_EQ(s.platform.secrets.stored(kSessionKey).has_value(), !accepted);
  }
}

}  // namespace
}  // namespace qlm::auth
