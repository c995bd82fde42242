#include <gtest/gtest.h>

#include <future>
#include <set>

#include "app/caller.h"
#include "app/commands.h"
#include "app/permissions.h"
#include "test_support.h"

namespace qlm {
namespace {

const char* kConsole = "https://app.quillmarsh.com";

Permissions app_permissions() { return Permissions(*Url::parse(std::string(kConsole) + "/"), "quillmarsh.com"); }

// The resolved matrix: window "main" on its own page, "main" on the console,
// "local" on its own page.
struct MatrixRow {
  const char* command;
  bool main_own;
  bool main_console;
  bool local_own;
};

const MatrixRow kMatrix[] = {
    {"account_login", true, true, false},          {"account_login_cancel", true, true, false},
    {"account_login_status", true, true, false},   {"auth_cancel", true, false, false},
    {"auth_start", true, false, false},            {"check_update", false, false, true},
    {"connectivity", false, false, true},          {"core_call", false, false, true},
    {"core_state", false, false, true},            {"desktop_info", true, true, false},
    {"install_update", false, false, true},        {"notify", true, true, false},
    {"open_external", true, true, false},          {"open_local", true, true, false},
    {"pending_update", false, false, true},        {"reauth", true, true, false},
    {"reference_fetch", true, true, false},        {"reference_fetch_cancel", true, true, false},
    {"reference_fetch_image", true, true, false},  {"reference_fetch_status", true, true, false},
    {"retry_connect", true, false, true},          {"reveal_file", false, false, true},
    {"set_autostart", false, false, true},         {"set_badge", true, true, false},
    {"set_update_channel", false, false, true},    {"shell_info", false, false, true},
    {"shell_view", true, false, false},            {"sign_out", true, true, false},
    {"sign_out_cancel", false, false, false},      {"sign_out_confirm", false, false, false},
    {"take_pending_route", false, false, true},
    // Framework operations.
    {"plugin:event|listen", true, false, true},    {"plugin:event|unlisten", true, false, true},
    {"plugin:window|start_dragging", false, false, true},
    {"plugin:opener|open_url", false, false, true},
    {"plugin:process|restart", false, false, true},
    {"plugin:process|exit", false, false, false},  {"plugin:updater|check", false, false, false},
};

TEST(Permissions, ResolvedMatrixForEveryCommand) {
  auto p = app_permissions();
  const std::string own_shell = "qlm://localhost/shell.html";
  const std::string own_index = "qlm://localhost/index.html";
  const std::string console = std::string(kConsole) + "/tasks/1?x=2";
  for (const auto& row : kMatrix) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(!p.check("main", own_shell, row.command).empty(), row.main_own);
    EXPECT_EQ(!p.check("main", console, row.command).empty(), row.main_console);
    EXPECT_EQ(!p.check("local", own_index, row.command).empty(), row.local_own);
    // Window "local" on the console or anywhere else has nothing.
    EXPECT_TRUE(p.check("local", console, row.command).empty());
    // Other pages in window "main" may call nothing at all.
    for (const char* other : {"https://www.quillmarsh.com/", "https://x.app.quillmarsh.com/",
                              "http://app.quillmarsh.com/", "https://app.quillmarsh.com:8443/",
                              "http://qlm.localhost/shell.html", "about:blank", "file:///tmp/x.html"}) {
      EXPECT_TRUE(p.check("main", std::string(other), row.command).empty()) << other;
    }
    // An unknown window label, or an unreadable URL, is never allowed.
    EXPECT_TRUE(p.check("Main", own_shell, row.command).empty());
    EXPECT_TRUE(p.check("main", std::nullopt, row.command).empty());
  }
}

TEST(Permissions, ManifestHasTwoPermissionsPerName) {
  auto m = Permissions::manifest();
  EXPECT_EQ(m.size(), 62u);
  std::set<std::string> names(m.begin(), m.end());
  EXPECT_TRUE(names.count("allow-reference-fetch-image"));
  EXPECT_TRUE(names.count("deny-sign-out-confirm"));
  EXPECT_NE(Permissions::refusal("sign_out_confirm").find("sign_out_confirm"), std::string::npos);
}

TEST(Permissions, OpenerScopeIsCheckedOnTheParsedUrl) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://quillmarsh.com/download", true},
      {"https://help.quillmarsh.com/a?b#c", true},
      {"https://HELP.QuillMarsh.com/", true},
      {"http://quillmarsh.com/", false},
      {"https://evilquillmarsh.com/", false},
      {"https://quillmarsh.com.evil.net/", false},
      {"https://user@quillmarsh.com/", false},
      {"https://quillmarsh.com:pw@evil.net/", false},
      {"https://evil.net/#https://quillmarsh.com/", false},
      {"javascript:alert(1)", false},
      {"", false},
      // Hosts as the browser engine reads them, not as the text looks.
      {"https://evil.com%40x.quillmarsh.com/", false},
      {"https://evil.com%2Fx.quillmarsh.com/", false},
      {"https://evil.com\\@help.quillmarsh.com/", false},
      {"https://help.quillmarsh.com\\@evil.com/", true},
      {"https://help.quillmarsh.com%2E/", false},
      {"https://\tHELP.quillmarsh.com\n/", true},
      {"https://0x7f000001/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(url_in_maker_scope(c.url, "quillmarsh.com"), c.allowed) << c.url;
}

TEST(Permissions, OpenerScopeHandsOnTheSerialisedUrl) {
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"https://HELP.QuillMarsh.com/a b?q=\"x\"#f", "https://help.quillmarsh.com/a%20b?q=%22x%22#f"},
      {"https://help.quillmarsh.com\\@evil.com/", "https://help.quillmarsh.com/@evil.com/"},
      {"  https:quillmarsh.com\\pair\t", "https://quillmarsh.com/pair"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(url_in_maker_scope(c.url, "quillmarsh.com", &out)) << c.url;
    EXPECT_EQ(out, c.opened) << c.url;
  }
  std::string untouched = "kept";
  EXPECT_FALSE(url_in_maker_scope("https://evil.com%40x.quillmarsh.com/", "quillmarsh.com", &untouched));
  EXPECT_EQ(untouched, "kept");
}

TEST(CommandArgs, ExactJsonTypes) {
  using J = platform::Json;
  auto err = [](const J& args, auto read) -> std::string {
    try {
      CommandArgs a("set_badge", args, false);
      read(a);
      return "";
    } catch (const CommandArgs::Error& e) {
      return e.text;
    }
  };
  auto count = [](const CommandArgs& a) { a.integer("count"); };
  EXPECT_EQ(err(J{{"count", 3}}, count), "");
  EXPECT_EQ(err(J{{"count", -9223372036854775807LL - 1}}, count), "");
  EXPECT_NE(err(J{{"count", 18446744073709551615ULL}}, count), "");
  EXPECT_NE(err(J{{"count", 3.0}}, count), "");
  EXPECT_NE(err(J{{"count", "3"}}, count), "");
  EXPECT_NE(err(J{{"count", nullptr}}, count), "");
  EXPECT_NE(err(J::object(), count), "");
  EXPECT_NE(err(J::array({1}), count), "");

  auto text = [](const CommandArgs& a) { a.text("url"); };
  EXPECT_EQ(err(J{{"url", "x"}, {"extra", 1}}, text), "");
  EXPECT_NE(err(J{{"url", 5}}, text), "");
  auto flag = [](const CommandArgs& a) { a.boolean("enabled"); };
  EXPECT_NE(err(J{{"enabled", "true"}}, flag), "");
  EXPECT_NE(err(J{{"enabled", 1}}, flag), "");
  auto opt = [](const CommandArgs& a) {
    if (a.optional_boolean("rebind")) throw CommandArgs::Error{"unexpected"};
  };
  EXPECT_EQ(err(J{{"rebind", nullptr}}, opt), "");
  EXPECT_EQ(err(J::object(), opt), "");
  EXPECT_NE(err(J{{"rebind", "yes"}}, opt), "");

  std::string e = err(J{{"count", "3"}}, count);
  EXPECT_NE(e.find("set_badge"), std::string::npos);
  EXPECT_NE(e.find("count"), std::string::npos);
  // A raw-bytes payload fails for a command with arguments.
  try {
    CommandArgs raw("set_badge", J(), true);
    raw.integer("count");
    FAIL();
  } catch (const CommandArgs::Error&) {
  }
}

class Dispatch : public ::testing::Test {
 protected:
  AppFixture f;
  Permissions perms = Permissions(*Url::parse(f.app.config().console_origin + "/"), f.app.config().maker_domain);

  platform::IpcAnswer call(const std::string& window, const std::string& url, const std::string& command,
                           platform::Json args = platform::Json::object(),
                           platform::IpcDisposition* disposition = nullptr) {
    auto answer = std::make_shared<platform::IpcAnswer>();
    auto done = std::make_shared<std::promise<void>>();
    platform::IpcRequest req{window, window, url, command, std::move(args), false};
    auto d = handle_ipc(f.app, perms, req, [answer, done](platform::IpcAnswer a) {
      *answer = std::move(a);
      done->set_value();
    });
    if (disposition) *disposition = d;
    if (d == platform::IpcDisposition::Answered) {
      // Task commands answer from the blocking pool.
      EXPECT_EQ(done->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
    }
    return *answer;
  }
  static std::string error_text(const platform::IpcAnswer& a) {
    const auto& j = std::get<platform::Json>(a.value);
    return j.is_string() ? j.get<std::string>() : j.dump();
  }
};

TEST_F(Dispatch, NamesAreMatchedExactly) {
  const std::string local = "qlm://localhost/index.html";
  for (const char* name : {"Core_state", "CORE_STATE", "core_state ", "core", "sign_out_confirm",
                           "a_name_longer_than_twenty_two_bytes"}) {
    auto a = call("local", local, name);
    EXPECT_FALSE(a.ok) << name;
  }
  // An allowed name that is not built yet answers like an unknown one.
  auto a = call("local", local, "shell_info");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(error_text(a), command_not_found("shell_info"));
}

TEST_F(Dispatch, EveryRegisteredNameIsDispatchedOrNotYetBuilt) {
  // Every one of the 29 names, called from a window that may call it, either
  // runs its body or is answered as not found while its behaviour is missing;
  // none is refused by the permissions.
  const std::string own_main = "qlm://localhost/shell.html";
  const std::string own_local = "qlm://localhost/index.html";
  const std::set<std::string> built = {"core_call", "core_state", "reference_fetch", "reference_fetch_status",
                                       "reference_fetch_image", "reference_fetch_cancel", "account_login",
                                       "account_login_status", "account_login_cancel"};
  for (const char* name : kCommandNames) {
    auto local_allowed = !perms.check("local", own_local, name).empty();
    auto a = call(local_allowed ? "local" : "main", local_allowed ? own_local : own_main, name);
    const auto& v = std::get<platform::Json>(a.value);
    EXPECT_FALSE(v.is_string() && v.get<std::string>() == Permissions::refusal(name)) << name;
    const bool not_found = v.is_string() && v.get<std::string>() == command_not_found(name);
    EXPECT_EQ(not_found, !built.count(name)) << name;
  }
}

TEST_F(Dispatch, ConsoleCommandsCheckTheCallerBeforeTheArguments) {
  // From the built-in sign-in page: permitted by the grant, refused in the body.
  for (const char* name : {"reference_fetch", "reference_fetch_status", "reference_fetch_image",
                           "reference_fetch_cancel", "account_login", "account_login_status",
                           "account_login_cancel"}) {
    platform::Json args = {{"input", "   "}, {"fetch_id", "x"}, {"image_id", "0"}, {"account_id", "nope"}};
    auto a = call("main", "qlm://localhost/shell.html", name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"code":"forbidden"})") << name;
  }
  // From the console: the arguments are checked.
  auto invalid = call("main", f.app.config().console_origin + "/x", "reference_fetch_status", {{"fetch_id", "x"}});
  EXPECT_EQ(std::get<platform::Json>(invalid.value).dump(), R"({"code":"invalid"})");
  // Wrong JSON type: the framework's argument error, before the body.
  auto typed = call("main", f.app.config().console_origin + "/x", "reference_fetch_image",
                    {{"fetch_id", std::string(32, 'a')}, {"image_id", 5}});
  EXPECT_TRUE(std::get<platform::Json>(typed.value).is_string());
  // And window "local" cannot call them at all.
  auto local = call("local", "qlm://localhost/index.html", "reference_fetch", {{"input", "x"}});
  EXPECT_EQ(std::get<platform::Json>(local.value), Permissions::refusal("reference_fetch"));
}

TEST_F(Dispatch, CoreCallWithoutAReadyCoreIsUnavailable) {
  auto a = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v1/status"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"kind":"unavailable"})");
  auto bad = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v2/status"}});
  EXPECT_EQ(std::get<platform::Json>(bad.value).dump(), R"({"kind":"bad_response"})");
  auto untyped = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}});
  EXPECT_TRUE(std::get<platform::Json>(untyped.value).is_string());
}

TEST_F(Dispatch, CoreStateAnswersTheStatusRecordInItsFieldOrder) {
  auto a = call("local", "qlm://localhost/index.html#/", "core_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"phase":"starting","restarts":0,"message":null})");
  // The console page may not call it: refused before the body.
  auto refused = call("main", f.app.config().console_origin + "/", "core_state");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(error_text(refused), Permissions::refusal("core_state"));
}

TEST_F(Dispatch, StateArgumentMissingIsTheFrameworksError) {
  AppFixture bare(false);
  platform::IpcAnswer answer;
  platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", "core_state", platform::Json::object(), false};
  handle_ipc(bare.app, perms, req, [&](platform::IpcAnswer a) { answer = std::move(a); });
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(error_text(answer).find("state"), std::string::npos);
}

TEST_F(Dispatch, FrameworkOperationsAndTheOpenerScope) {
  platform::IpcDisposition d;
  call("local", "qlm://localhost/index.html", "plugin:event|listen", {{"event", "core://state"}}, &d);
  EXPECT_EQ(d, platform::IpcDisposition::RunFrameworkOp);
  auto refused = call("main", f.app.config().console_origin + "/", "plugin:event|listen", {{"event", "x"}}, &d);
  EXPECT_EQ(d, platform::IpcDisposition::Answered);
  EXPECT_FALSE(refused.ok);

  auto opened = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                     {{"url", "https://" + f.app.config().maker_domain + "/pair"}});
  EXPECT_TRUE(opened.ok);
  auto blocked = call("local", "qlm://localhost/index.html", "plugin:opener|open_url", {{"url", "https://evil.net/"}});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(f.platform.opened_urls(), std::vector<std::string>{"https://" + f.app.config().maker_domain + "/pair"});
}

TEST_F(Dispatch, OpenerOpensTheParsedUrlNotThePagesText) {
  const std::string maker = f.app.config().maker_domain;
  auto opened = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                     {{"url", "https://help." + maker + "\\@evil.com/a b"}});
  EXPECT_TRUE(opened.ok);
  auto blocked = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                      {{"url", "https://evil.com%40x." + maker + "/"}});
  EXPECT_FALSE(blocked.ok);
  EXPECT_EQ(f.platform.opened_urls(), std::vector<std::string>{"https://help." + maker + "/@evil.com/a%20b"});
}

TEST_F(Dispatch, CallerChecks) {
  const std::string console = f.app.config().console_origin;
  struct Case {
    const char* window;
    std::optional<std::string> url;
    bool console_caller;
    bool main_caller;
  } cases[] = {
      {"main", console + "/tasks", true, false},
      {"main", console + ":443/", true, false},
      {"main", std::string("qlm://localhost/shell.html"), false, true},
      {"local", std::string("qlm://localhost/index.html"), false, false},
      {"local", console + "/", false, false},
      {"main", std::string("http://qlm.localhost/shell.html"), false, false},
      {"main", std::string("https://evil.net/"), false, false},
      {"main", std::nullopt, false, false},
      {"MAIN", console + "/", false, false},
  };
  for (const auto& c : cases) {
    Caller caller{c.window, c.url};
    EXPECT_EQ(is_console_caller(f.app, caller), c.console_caller) << c.window << " " << c.url.value_or("-");
    EXPECT_EQ(require_main_caller(f.app, caller), c.main_caller) << c.window << " " << c.url.value_or("-");
  }
  EXPECT_EQ(serialize_error_code(ConsoleErrorCode::RateLimited).dump(), R"({"code":"rate_limited"})");
}

}  // namespace
}  // namespace qlm
