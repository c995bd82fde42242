/*
 * Tests the application's command table end to end. It checks which window label and page origin
 * may call each command, which commands run inline and which run as thread-pool tasks, how
 * CommandArgs reads exactly typed arguments, and how the opener checks and rewrites URLs. Most
 * tests go through AppFixture and its fake platform with handle_ipc or call_page. Some build their
 * own Dispatcher from a custom ThreadPool and a CancelSource parent and child, to make tasks fail
 * to start or throw. The restart tests replay orders of restart, quit, update and Exit and check
 * the one exec that results, if any.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "app/dispatcher.h"
#include "app/framework_commands.h"
#include "app/permissions.h"
#include "app/setup.h"
#include "auth/sign_out.h"
#include "console/callers.h"
#include "core/commands.h"
#include "core_test_support.h"

namespace qlm {
namespace {

// The console's origin. Console pages load in window "main", never in "local".
const char* kConsole = "https://app.quillmarsh.com";

// The resolved matrix: window "main" on its own page, "main" on the console,
// "local" on its own page.
struct MatrixRow {
  // The command or framework operation name, as the page sends it.
  const char* command;
  bool main_own;
  // Whether window "main" may call it from a console page.
  bool main_console;
  // Whether window "local" may call it from its own index page.
  bool local_own;
};

// Rows with all three false, such as sign_out_confirm or plugin:process|exit, are names that no
// page may call from anywhere.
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
  AppFixture f;
  const Permissions& p = f.sys().dispatcher.permissions();
  // The console URL carries a path and a query, so only its origin can decide the answer.
  const std::string own_shell = "qlm://localhost/shell.html";
  const std::string own_index = "qlm://localhost/index.html";
  const std::string console = std::string(kConsole) + "/tasks/1?x=2";
  for (const auto& row : kMatrix) {
    SCOPED_TRACE(row.command);
    EXPECT_EQ(p.allows("main", own_shell, row.command), row.main_own);
    EXPECT_EQ(p.allows("main", console, row.command), row.main_console);
    EXPECT_EQ(p.allows("local", own_index, row.command), row.local_own);
    // Window "local" on the console or anywhere else has nothing.
    EXPECT_FALSE(p.allows("local", console, row.command));
    // Other pages in window "main" may call nothing at all.
    for (const char* other : {"https://www.quillmarsh.com/", "https://x.app.quillmarsh.com/",
                              "http://app.quillmarsh.com/", "https://app.quillmarsh.com:8443/",
                              "http://qlm.localhost/shell.html", "about:blank", "file:///tmp/x.html"}) {
      // These differ from an allowed origin only in subdomain, scheme, port or host, or are not
      // web origins at all. Every one is refused, so origins must match exactly.
      EXPECT_FALSE(p.allows("main", std::string(other), row.command)) << other;
    }
    // An unknown window label, or an unreadable URL, is never allowed.
    EXPECT_FALSE(p.allows("Main", own_shell, row.command));
    // A missing URL, meaning the page address could not be read, allows nothing.
    EXPECT_FALSE(p.allows("main", std::nullopt, row.command));
  }
}

TEST(CommandRows, ShortCommandsRunInlineLongOnesAsTasks) {
  AppFixture f;
  // The commands expected to run as tasks; every other non-plugin row must run inline.
  const std::set<std::string> tasks = {
      "account_login",   "account_login_cancel",   "account_login_status",  "check_update",
      "core_call",       "install_update",         "open_local",            "reauth",
      "reference_fetch", "reference_fetch_cancel", "reference_fetch_image", "reference_fetch_status",
      "sign_out"};
  size_t seen_tasks = 0;
  for (const Command& row : f.sys().dispatcher.rows()) {
    SCOPED_TRACE(std::string(row.name));
    // Framework operations are never tasks, and they are left out of the task count.
    if (row.name.starts_with("plugin:")) {
      EXPECT_NE(row.runs, Runs::Task);
      continue;
    }
    const bool task = tasks.count(std::string(row.name)) != 0;
    EXPECT_EQ(row.runs, task ? Runs::Task : Runs::Inline);
    // Each task name must turn up among the rows exactly once for the final count to match.
    seen_tasks += task;
    // Every command is granted to some window.
    EXPECT_FALSE(row.grants.empty());
  }
  EXPECT_EQ(seen_tasks, tasks.size());
}

TEST(Permissions, ManifestHasTwoPermissionsPerName) {
  AppFixture f;
  auto m = f.sys().dispatcher.permissions().manifest();
  // One allow and one deny entry per name gives 62 entries, so 31 names. Names are written with
  // hyphens for underscores.
  EXPECT_EQ(m.size(), 62u);
  std::set<std::string> names(m.begin(), m.end());
  EXPECT_TRUE(names.count("allow-reference-fetch-image"));
  EXPECT_TRUE(names.count("deny-sign-out-confirm"));
  // The refusal text names the command, so a page can tell which call was refused.
  EXPECT_NE(Permissions::refusal("sign_out_confirm").find("sign_out_confirm"), std::string::npos);
}

// Hosts are judged as a standard URL parser reads them. A backslash ends the host in an https URL,
// so "help.<domain>\@evil.com" is on the domain and "evil.com\@help.<domain>" is not. Tabs and
// newlines are stripped, and host case is ignored. A percent-encoded dot, user information, plain
// http, a look-alike host and a numeric host are all refused.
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
  // The second argument is the domain; the domain itself and its subdomains are accepted.
  for (const auto& c : cases) EXPECT_EQ(url_in_maker_scope(c.url, "quillmarsh.com"), c.allowed) << c.url;
}

// When allowed, the out parameter receives the parsed URL written back out. The host is
// lowercased, spaces and quotes are percent-encoded, a backslash becomes a slash, surrounding
// white space is dropped, and "https:" gains its "//".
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
  // A refused URL leaves the out parameter as it was.
  std::string untouched = "kept";
  EXPECT_FALSE(url_in_maker_scope("https://evil.com%40x.quillmarsh.com/", "quillmarsh.com", &untouched));
  EXPECT_EQ(untouched, "kept");
}

// Each CommandArgs reader throws CommandArgs::Error for a missing key or a JSON value of the wrong
// type; nothing is converted.
TEST(CommandArgs, ExactJsonTypes) {
  using J = platform::Json;
  // Runs one read and gives "" if it succeeded, or the error text if it threw.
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
  // The smallest 64-bit signed integer is read, but the largest unsigned one does not fit and is
  // refused. 3.0 is refused because it is a float, and "3" because it is text.
  EXPECT_EQ(err(J{{"count", -9223372036854775807LL - 1}}, count), "");
  EXPECT_NE(err(J{{"count", 18446744073709551615ULL}}, count), "");
  EXPECT_NE(err(J{{"count", 3.0}}, count), "");
  EXPECT_NE(err(J{{"count", "3"}}, count), "");
  EXPECT_NE(err(J{{"count", nullptr}}, count), "");
  EXPECT_NE(err(J::object(), count), "");
  EXPECT_NE(err(J::array({1}), count), "");

  auto text = [](const CommandArgs& a) { a.text("url"); };
  // Keys that are not read are ignored.
  EXPECT_EQ(err(J{{"url", "x"}, {"extra", 1}}, text), "");
  EXPECT_NE(err(J{{"url", 5}}, text), "");
  auto flag = [](const CommandArgs& a) { a.boolean("enabled"); };
  EXPECT_NE(err(J{{"enabled", "true"}}, flag), "");
  EXPECT_NE(err(J{{"enabled", 1}}, flag), "");
  // Both null and an absent key read as no value; only a value that is there but not a boolean
  // throws.
  auto opt = [](const CommandArgs& a) {
    if (a.optional_boolean("rebind")) throw CommandArgs::Error{"unexpected"};
  };
  EXPECT_EQ(err(J{{"rebind", nullptr}}, opt), "");
  EXPECT_EQ(err(J::object(), opt), "");
  EXPECT_NE(err(J{{"rebind", "yes"}}, opt), "");

  // The error text names both the command and the key, so a page can tell which argument failed.
  std::string e = err(J{{"count", "3"}}, count);
  EXPECT_NE(e.find("set_badge"), std::string::npos);
  EXPECT_NE(e.find("count"), std::string::npos);
  // A raw-bytes payload fails for a command with arguments.
  try {
    // The third argument marks a raw-bytes payload; with args null, any named read throws.
    CommandArgs raw("set_badge", J(), true);
    raw.integer("count");
    FAIL();
  } catch (const CommandArgs::Error&) {
  }
}

class Dispatch : public ::testing::Test {
 protected:
  AppFixture f;
  const Permissions& perms = f.sys().dispatcher.permissions();

  // Calls through call_page with the shared wait limit and can report the disposition. When the
  // application answered itself, an answer must exist. Otherwise, as for an operation left to the
  // framework, a default IpcAnswer comes back.
  platform::IpcAnswer call(const std::string& window, const std::string& url, const std::string& command,
                           platform::Json args = platform::Json::object(),
                           platform::IpcDisposition* disposition = nullptr) {
    platform::IpcDisposition d{};
    auto answer = call_page(f.app, window, url, command, std::move(args), test::kWaitLimit, &d);
    if (disposition) *disposition = d;
    // Task commands answer from the task pool.
    if (d == platform::IpcDisposition::Answered) {
      EXPECT_TRUE(answer) << command;
    }
    return answer.value_or(platform::IpcAnswer{});
  }
  // A text error is returned as is; any other error value is dumped, so object errors compare as
  // JSON text.
  static std::string error_text(const platform::IpcAnswer& a) {
    const auto& j = std::get<platform::Json>(a.value);
    return j.is_string() ? j.get<std::string>() : j.dump();
  }
};

TEST_F(Dispatch, SignInPageCommands) {
  // Connecting the subsystems lets view changes reach the fake platform as events.
  connect_subsystems(f.app, f.sys());
  const std::string shell = "qlm://localhost/shell.html";
  auto info = call("main", shell, "shell_view");
  EXPECT_TRUE(info.ok);
  // The view record also carries the project version and the console host.
  EXPECT_EQ(std::get<platform::Json>(info.value).dump(),
            std::string(R"({"view":{"phase":"loading"},"version":")") + QLM_PROJECT_VERSION +
                R"(","console_host":"app.quillmarsh.com"})");
  // Cancelling with no sign-in running still shows signed_out, and the page
  // hears of it.
  auto cancelled = call("main", shell, "auth_cancel");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(std::get<platform::Json>(cancelled.value).is_null());
  auto emitted = f.platform.emitted();
  ASSERT_FALSE(emitted.empty());
  EXPECT_EQ(emitted.back().event, "shell://view");
  EXPECT_EQ(emitted.back().target, "main");
  EXPECT_EQ(emitted.back().payload.dump(), R"({"phase":"signed_out","message":null})");
  EXPECT_EQ(std::get<platform::Json>(call("main", shell, "shell_view").value)["view"]["phase"], "signed_out");
}

TEST_F(Dispatch, NamesAreMatchedExactly) {
  const std::string local = "qlm://localhost/index.html";
  // Case variants, a trailing space, a prefix, a name with no grant and an overlong name are all
  // answered with an error.
  for (const char* name : {"Core_state", "CORE_STATE", "core_state ", "core", "sign_out_confirm",
                           "a_name_longer_than_twenty_two_bytes"}) {
    auto a = call("local", local, name);
    EXPECT_FALSE(a.ok) << name;
  }
}

TEST_F(Dispatch, EveryRegisteredNameIsDispatchedOrNotYetBuilt) {
  // Every one of the 29 names, called from a window that may call it, either
  // runs its body or is answered as not found while its behaviour is missing;
  // none is refused by the permissions.
  const std::string own_main = "qlm://localhost/shell.html";
  const std::string own_local = "qlm://localhost/index.html";
  const std::set<std::string> built = {"core_call", "core_state", "reference_fetch", "reference_fetch_status",
                                       "reference_fetch_image", "reference_fetch_cancel", "account_login",
                                       "account_login_status", "account_login_cancel", "shell_info",
                                       "set_autostart", "set_update_channel", "reveal_file", "take_pending_route",
                                       "check_update", "pending_update", "install_update", "shell_view",
                                       "auth_start", "auth_cancel", "connectivity", "retry_connect", "reauth",
                                       "sign_out", "desktop_info", "open_external", "set_badge", "open_local",
                                       "notify"};
  size_t registered = 0;
  for (const Command& row : f.sys().dispatcher.rows()) {
    if (row.name.starts_with("plugin:")) continue;
    ++registered;
    const std::string name(row.name);
    // Each registered row is called from window "local" when that window may call it, and
    // otherwise from "main" on the sign-in page.
    auto local_allowed = perms.allows("local", own_local, name);
    auto a = call(local_allowed ? "local" : "main", local_allowed ? own_local : own_main, name);
    const auto& v = std::get<platform::Json>(a.value);
    // No registered name may be turned away by the permissions from the window chosen for it.
    EXPECT_FALSE(v.is_string() && v.get<std::string>() == Permissions::refusal(name)) << name;
    const bool not_found = v.is_string() && v.get<std::string>() == command_not_found(name);
    // With all 29 registered names in built, no row may answer not-found; a row missing from built
    // would have to.
    EXPECT_EQ(not_found, !built.count(name)) << name;
  }
  // Framework operations are not counted, so this is the number of the application's own commands.
  EXPECT_EQ(registered, 29u);
}

TEST_F(Dispatch, ConsoleCommandsCheckTheCallerBeforeTheArguments) {
  // From the built-in sign-in page: permitted by the grant, refused in the body.
  for (const char* name : {"reference_fetch", "reference_fetch_status", "reference_fetch_image",
                           "reference_fetch_cancel", "account_login", "account_login_status",
                           "account_login_cancel"}) {
    // These arguments are unusable for each command, so a forbidden answer shows that the caller
    // check ran before any argument was read.
    platform::Json args = {{"input", "   "}, {"fetch_id", "x"}, {"image_id", "0"}, {"account_id", "nope"}};
    auto a = call("main", "qlm://localhost/shell.html", name, args);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"code":"forbidden"})") << name;
  }
  // From the console: the arguments are checked.
  auto invalid = call("main", f.app.config.console_origin + "/x", "reference_fetch_status", {{"fetch_id", "x"}});
  EXPECT_EQ(std::get<platform::Json>(invalid.value).dump(), R"({"code":"invalid"})");
  // Wrong JSON type: the framework's argument error, before the body.
  auto typed = call("main", f.app.config.console_origin + "/x", "reference_fetch_image",
                    {{"fetch_id", std::string(32, 'a')}, {"image_id", 5}});
  EXPECT_TRUE(std::get<platform::Json>(typed.value).is_string());
  // And window "local" cannot call them at all.
  auto local = call("local", "qlm://localhost/index.html", "reference_fetch", {{"input", "x"}});
  // Window "local" is refused by the permissions, before any body runs.
  EXPECT_EQ(std::get<platform::Json>(local.value), Permissions::refusal("reference_fetch"));
}

TEST_F(Dispatch, InlineCommandsAnswerBeforeReturningTasksOnAPoolThread) {
  const std::string local = "qlm://localhost/index.html";
  // Sends one call and records the thread that answered, and whether the answer was already there
  // when handle_ipc returned.
  auto where = [&](const std::string& command, platform::Json args) {
    auto answered_on = std::make_shared<std::promise<std::thread::id>>();
    platform::IpcRequest req{"local", "local", local, command, std::move(args), false};
    handle_ipc(f.app, req, [answered_on](platform::IpcAnswer) { answered_on->set_value(std::this_thread::get_id()); });
    auto future = answered_on->get_future();
    // An inline command has answered by now; a task answers when it ends.
    const bool at_once = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_EQ(future.wait_for(test::kWaitLimit), std::future_status::ready) << command;
    return std::make_pair(at_once, future.get());
  };
  auto [inline_at_once, inline_thread] = where("core_state", platform::Json::object());
  EXPECT_TRUE(inline_at_once);
  // An inline command answers on the calling thread, during the call.
  EXPECT_EQ(inline_thread, std::this_thread::get_id());
  auto [task_at_once, task_thread] = where("core_call", {{"method", "GET"}, {"path", "/v1/status"}});
  (void)task_at_once;  // a fast task may have answered already
  // A task answers from a pool thread.
  EXPECT_NE(task_thread, std::this_thread::get_id());
}

TEST_F(Dispatch, ATaskThatCannotStartIsAnsweredAsSuch) {
  // The start function always fails, so this pool never gets a thread.
  ThreadPool no_threads("test-pool", 4, 16, [](const std::string&, std::function<void()>) {
    return std::string("Resource temporarily unavailable");
  });
  CancelSource cancel;
  // Dispatcher takes both a cancel source and the console's source, which follows it as its
  // parent.
  CancelSource console_cancel(cancel);
  Dispatcher dispatcher(core::commands(f.sys().core), f.sys().console, no_threads, cancel, console_cancel);
  platform::IpcAnswer answer;
  platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", "core_call",
                           {{"method", "GET"}, {"path", "/v1/status"}}, false};
  // dispatch still reports the call as taken, and the answer arrives during the call with an error
  // saying the task could not start.
  EXPECT_TRUE(dispatcher.dispatch(req, [&](platform::IpcAnswer a) { answer = std::move(a); }));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(error_text(answer), "command core_call could not be started");
}

// Whatever a task's body throws, the page gets an answer and the pool's one
// worker goes on with the next task.
TEST_F(Dispatch, ATaskThatThrowsIsAnsweredAndThePoolGoesOn) {
  test::StderrCapture err;
  ThreadPool one_worker("test-pool", 1, 16);
  CancelSource cancel;
  CancelSource console_cancel(cancel);
  // Builds a task row granted to window "local" from a name and a body.
  auto task = [](std::string_view name, CommandBody body) {
    return Command{.name = name, .runs = Runs::Task, .grants = {kLocalWindowGrant}, .body = std::move(body)};
  };
  std::vector<Command> rows = {
      task("throws_error", [](const Call&) { throw std::runtime_error("boom"); }),
      task("throws_other", [](const Call&) { throw 7; }),
      task("answers", [](const Call& c) { c.respond(platform::IpcAnswer::success("done")); }),
  };
  Dispatcher dispatcher(std::move(rows), f.sys().console, one_worker, cancel, console_cancel);
  // Both kinds of throw give the same "failed" answer. The third case runs on the pool's one
  // worker, so it succeeding shows the worker lived through both throws.
  const struct {
    const char* command;
    bool ok;
    const char* text;
  } cases[] = {
      {"throws_error", false, "command throws_error failed"},
      {"throws_other", false, "command throws_other failed"},
      {"answers", true, "done"},
  };
  for (const auto& c : cases) {
    auto answer = std::make_shared<std::promise<platform::IpcAnswer>>();
    platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", c.command, platform::Json::object(),
                             false};
    ASSERT_TRUE(dispatcher.dispatch(req, [answer](platform::IpcAnswer a) { answer->set_value(std::move(a)); }));
    auto got = answer->get_future();
    ASSERT_EQ(got.wait_for(test::kWaitLimit), std::future_status::ready) << c.command;
    const auto a = got.get();
    EXPECT_EQ(a.ok, c.ok) << c.command;
    EXPECT_EQ(error_text(a), c.text) << c.command;
  }
  // A throw that is not a standard exception is logged as unknown.
  EXPECT_NE(err.text().find("[shell] 命令 throws_other 出错：未知异常\n"), std::string::npos);
}

TEST_F(Dispatch, QuitEndsTheWaitOfARunningTask) {
  std::atomic<bool> client_closed{false};
  // The server's handler only waits for the client to close, so the call can end only by
  // cancelling.
  test::TestHttpServer server([&](const test::HttpRequest&, test::HttpConn& c) {
    // Never answers: only the client can end this exchange early.
    client_closed = c.wait_for_close(test::kWaitLimit);
  });
  // core_call now goes to the test server.
  f.sys().core.endpoint.set(core::CoreEndpoint{server.base_url(), "tok"});
  auto answer = std::make_shared<std::promise<platform::IpcAnswer>>();
  platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", "core_call",
                           {{"method", "POST"}, {"path", "/v1/self-test"}}, false};
  handle_ipc(f.app, req, [answer](platform::IpcAnswer a) { answer->set_value(std::move(a)); });
  // Wait until the request has arrived, so the cancel ends a running wait rather than a queued
  // task.
  ASSERT_TRUE(test::wait_until([&] { return server.request_count() == 1; }));
  // Cancelling the app's source for good ends the wait; the page gets unavailable and the client
  // closes the connection.
  f.app.cancel.cancel_for_good();
  auto got = answer->get_future().get();
  EXPECT_EQ(std::get<platform::Json>(got.value).dump(), R"({"kind":"unavailable"})");
  EXPECT_TRUE(test::wait_until([&] { return client_closed.load(); }));
}

// A console page calling sign_out over and over while its question is open:
// one dialog, and no task thread waits for the user, so window "local"'s core
// calls still go through. Quitting then answers every waiting call with an
// error; those beyond the limit were turned away at once.
TEST_F(Dispatch, SignOutHoldsNoTaskThreadWhileItsQuestionIsOpen) {
  struct Quit {
    platform::FakePlatform& platform;
    // Ends the fake loop even if an assertion returns early, so waiting sign_out calls are
    // released and answered.
    ~Quit() { platform.end_loop(); }
  } quit{f.platform};
  struct Answers {
    std::mutex mu;
    std::map<std::string, size_t> tally;  // "ok <value>" or "error <value>"
    size_t count = 0;
  };
  // Callbacks hold the tally through a shared pointer, so it stays alive however late they run.
  auto answers = std::make_shared<Answers>();
  auto answered = [answers] {
    std::lock_guard<std::mutex> g(answers->mu);
    return answers->count;
  };
  const platform::IpcRequest req{"main", "main", f.app.config.console_origin + "/settings", "sign_out",
                                 platform::Json::object(), false};
  constexpr size_t kCalls = 300;
  constexpr size_t kBatch = 100;  // well within what the pool queues
  // After each batch, all but kSignOutWaiters calls have been answered: those first few wait on
  // the one open question, and every later call is answered rate_limited at once. So after 100
  // calls, 100 - kSignOutWaiters are answered, and after 300, 300 - kSignOutWaiters.
  for (size_t sent = 0; sent < kCalls;) {
    for (size_t i = 0; i < kBatch; ++i, ++sent) {
      handle_ipc(f.app, req, [answers](platform::IpcAnswer a) {
        std::lock_guard<std::mutex> g(answers->mu);
        ++answers->tally[(a.ok ? "ok " : "error ") + std::get<platform::Json>(a.value).dump()];
        ++answers->count;
      });
    }
    // Every call so far has been taken: the first ones wait, the rest are
    // refused.
    ASSERT_TRUE(test::wait_until([&] { return answered() == sent - auth::kSignOutWaiters; }));
  }
  // However many calls arrived, only one question was ever shown.
  EXPECT_EQ(f.platform.questions().size(), 1u);
  EXPECT_EQ(f.platform.open_questions(), 1u);

  // A core call from "local" still gets an answer while the sign_out calls are waiting, so no pool
  // thread is held by them; with no core set up, that answer is unavailable.
  auto core = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v1/status"}});
  EXPECT_EQ(std::get<platform::Json>(core.value).dump(), R"({"kind":"unavailable"})");

  // Ending the loop closes the question, and each waiting call is answered unavailable.
  f.platform.end_loop();
  ASSERT_TRUE(test::wait_until([&] { return answered() == kCalls; }));
  std::lock_guard<std::mutex> g(answers->mu);
  EXPECT_EQ(answers->tally, (std::map<std::string, size_t>{
                                {R"(error {"code":"rate_limited"})", kCalls - auth::kSignOutWaiters},
                                {R"(error {"code":"unavailable"})", auth::kSignOutWaiters},
                            }));
}

TEST_F(Dispatch, CoreCallWithoutAReadyCoreIsUnavailable) {
  // With no core endpoint the call is unavailable.
  auto a = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v1/status"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"kind":"unavailable"})");
  // A path outside /v1 gives bad_response, and a missing path gives the plain-text argument error.
  auto bad = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v2/status"}});
  EXPECT_EQ(std::get<platform::Json>(bad.value).dump(), R"({"kind":"bad_response"})");
  auto untyped = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}});
  EXPECT_TRUE(std::get<platform::Json>(untyped.value).is_string());
}

TEST_F(Dispatch, DeeplyNestedCoreAnswerReachesWindowLocalAsBadResponse) {
  // 100000 nested arrays.
  const std::string bomb = std::string(100000, '[') + std::string(100000, ']');
  test::TestHttpServer server(
      [&](const test::HttpRequest&, test::HttpConn& c) { c.send(test::http_answer(200, bomb)); });
  f.sys().core.endpoint.set(core::CoreEndpoint{server.base_url(), "tok"});
  auto a = call("local", "qlm://localhost/index.html", "core_call", {{"method", "GET"}, {"path", "/v1/jobs"}});
  EXPECT_FALSE(a.ok);
  // What goes back to the page is serialised as it would be for the bridge.
  EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"kind":"bad_response"})");
}

TEST_F(Dispatch, CoreStateAnswersTheStatusRecordInItsFieldOrder) {
  // A fragment does not change the page's origin. The status fields come in the order phase,
  // restarts, message.
  auto a = call("local", "qlm://localhost/index.html#/", "core_state");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(std::get<platform::Json>(a.value).dump(), R"({"phase":"starting","restarts":0,"message":null})");
  // The console page may not call it: refused before the body.
  auto refused = call("main", f.app.config.console_origin + "/", "core_state");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(error_text(refused), Permissions::refusal("core_state"));
}

TEST_F(Dispatch, StateArgumentMissingIsTheFrameworksError) {
  // AppFixture built with false; there the call fails with an error that mentions "state".
  AppFixture bare(false);
  platform::IpcAnswer answer;
  platform::IpcRequest req{"local", "local", "qlm://localhost/index.html", "core_state", platform::Json::object(), false};
  handle_ipc(bare.app, req, [&](platform::IpcAnswer a) { answer = std::move(a); });
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(error_text(answer).find("state"), std::string::npos);
}

TEST_F(Dispatch, FrameworkOperationsAndTheOpenerScope) {
  platform::IpcDisposition d;
  // A permitted listen is passed on to the framework rather than answered here.
  call("local", "qlm://localhost/index.html", "plugin:event|listen", {{"event", "core://state"}}, &d);
  EXPECT_EQ(d, platform::IpcDisposition::RunFrameworkOp);
  // A refused listen is answered here with an error.
  auto refused = call("main", f.app.config.console_origin + "/", "plugin:event|listen", {{"event", "x"}}, &d);
  EXPECT_EQ(d, platform::IpcDisposition::Answered);
  EXPECT_FALSE(refused.ok);

  auto opened = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                     {{"url", "https://" + f.app.config.maker_domain + "/pair"}});
  EXPECT_TRUE(opened.ok);
  auto blocked = call("local", "qlm://localhost/index.html", "plugin:opener|open_url", {{"url", "https://evil.net/"}});
  EXPECT_FALSE(blocked.ok);
  // Only the URL inside the maker domain reached the platform's opener.
  EXPECT_EQ(f.platform.opened_urls(), std::vector<std::string>{"https://" + f.app.config.maker_domain + "/pair"});
}

// A page's own events go to the listening pages of every window, or of the
// windows with one label; never to every window by a target left empty.
TEST_F(Dispatch, PagesEmitEventsToEveryWindowOrToALabelsWindows) {
  using J = platform::Json;
  const std::string local = "qlm://localhost/index.html", shell = "qlm://localhost/shell.html";
  // The expected event, payload JSON and target label; an empty target means every window, and no
  // tuple means the call is refused.
  struct Case {
    const char* what;
    const char* window;
    std::string url;
    const char* command;
    J args;
    // The event delivered (event, payload, target label), or none: refused.
    std::optional<std::tuple<std::string, std::string, std::string>> emitted;
  } cases[] = {
      {"to every window", "local", local, "plugin:event|emit", J{{"event", "panel://hello"}, {"payload", {{"n", 1}}}},
       std::make_tuple("panel://hello", R"({"n":1})", "")},
      {"from the sign-in page, no payload", "main", shell, "plugin:event|emit", J{{"event", "sign-in://x"}},
       std::make_tuple("sign-in://x", "null", "")},
      {"to one label", "local", local, "plugin:event|emit_to",
       J{{"target", "main"}, {"event", "panel://hello"}, {"payload", J::array({1, 2})}},
       std::make_tuple("panel://hello", "[1,2]", "main")},
      {"no event", "local", local, "plugin:event|emit", J{{"payload", 1}}, std::nullopt},
      {"an empty event", "local", local, "plugin:event|emit", J{{"event", ""}}, std::nullopt},
      {"an event that is no text", "local", local, "plugin:event|emit", J{{"event", 7}}, std::nullopt},
      {"no target", "local", local, "plugin:event|emit_to", J{{"event", "e"}}, std::nullopt},
      {"an empty target", "local", local, "plugin:event|emit_to", J{{"target", ""}, {"event", "e"}}, std::nullopt},
      {"a target that is no text", "local", local, "plugin:event|emit_to", J{{"target", 3}, {"event", "e"}},
       std::nullopt},
      {"from the console", "main", f.app.config.console_origin + "/", "plugin:event|emit", J{{"event", "e"}},
       std::nullopt},
  };
  // Each case is answered by the application itself. It must emit exactly one event when it
  // succeeds and none when it is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = f.platform.emitted().size();
    platform::IpcDisposition d{};
    auto a = call(c.window, c.url, c.command, c.args, &d);
    EXPECT_EQ(d, platform::IpcDisposition::Answered);
    EXPECT_EQ(a.ok, c.emitted.has_value()) << std::get<platform::Json>(a.value).dump();
    auto emitted = f.platform.emitted();
    ASSERT_EQ(emitted.size(), before + (c.emitted ? 1 : 0));
    if (!c.emitted) continue;
    EXPECT_EQ(emitted.back().event, std::get<0>(*c.emitted));
    EXPECT_EQ(emitted.back().payload.dump(), std::get<1>(*c.emitted));
    EXPECT_EQ(emitted.back().target, std::get<2>(*c.emitted));
  }
}

// The application's own events, and names outside the framework's, are
// never a page's: a page could otherwise show the other window a view (a
// sign-in code, a route) of its choosing.
TEST_F(Dispatch, PagesMayNotSendTheApplicationsEventsOrOddNames) {
  using J = platform::Json;
  // Both the application's own pages try each name.
  const struct {
    const char* window;
    const char* url;
  } pages[] = {{"local", "qlm://localhost/index.html"}, {"main", "qlm://localhost/shell.html"}};
  // Names with the application's prefixes, spaces, non-ASCII bytes, a dot, or more than 128
  // characters are refused. The error text must contain the reason given here.
  const struct {
    std::string event;
    const char* why;
  } names[] = {
      {"shell://view", "the application's own"},
      {"shell://connectivity", "the application's own"},
      {"shell://anything", "the application's own"},
      {"core://state", "the application's own"},
      {"core://changed", "the application's own"},
      {"core://x", "the application's own"},
      {"navigate", "the application's own"},
      {"panel hello", "only alphanumeric characters"},
      {"panel://h\xc3\xa9", "only alphanumeric characters"},
      {"a.b", "only alphanumeric characters"},
      {std::string(129, 'a'), "longer than 128"},
  };
  for (const auto& page : pages) {
    for (const auto& n : names) {
      for (const bool to_label : {false, true}) {
        SCOPED_TRACE(std::string(page.window) + " " + n.event.substr(0, 20) + (to_label ? " emit_to" : " emit"));
        const size_t before = f.platform.emitted().size();
        J args{{"event", n.event}, {"payload", {{"phase", "waiting"}}}};
        // emit_to aims at the other window.
        if (to_label) args["target"] = page.window == std::string("main") ? "local" : "main";
        auto a = call(page.window, page.url, to_label ? "plugin:event|emit_to" : "plugin:event|emit", args);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(error_text(a).find(n.why), std::string::npos) << error_text(a);
        // A refused event reaches no window.
        EXPECT_EQ(f.platform.emitted().size(), before);
      }
    }
  }
  // The longest name allowed goes out.
  EXPECT_TRUE(call("local", "qlm://localhost/index.html", "plugin:event|emit", {{"event", std::string(128, 'a')}}).ok);
}

// A page's restart goes the way of an update's: the loop ends, Exit runs,
// then this executable starts again with the arguments it was started with
// but for the links this run handled. Quitting wins; an update wins too.
TEST(ProcessRestart, StartsThisVersionAgainThroughExit) {
  // Each case plays these steps in order. Exit runs the exit handling; Update asks for a restart
  // into a newer executable.
  enum Step { Restart, Quit, Exit, Update };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // The arguments expected for the one exec, or no value when no exec should happen.
    std::optional<std::vector<std::string>> exec_args;
  } cases[] = {
      {"a restart", {Restart, Exit}, std::vector<std::string>{"--hidden"}},
      {"quit, then a restart", {Quit, Restart, Exit}, std::nullopt},
      {"a restart, then quit", {Restart, Quit, Exit}, std::nullopt},
      {"a restart after Exit", {Exit, Restart}, std::nullopt},
      {"an update installed meanwhile", {Restart, Update, Exit}, std::vector<std::string>{"--start-update", "--hidden"}},
  };
  const std::filesystem::path exe = "/opt/quillmarsh-helper/current/quillmarsh-helper";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's config hook gives the app a known executable path.
    AppFixture f(true, [&](Config&, AppPaths& p) { p.exe_path = exe; });
    // The restart keeps "--hidden" but drops the link this run was started with.
    f.app.launch_args = {"--hidden", "quillmarsh://open?path=%2Fdashboard"};
    for (Step step : c.steps) {
      if (step == Restart) {
        platform::IpcDisposition d{};
        call_page(f.app, "local", "qlm://localhost/index.html", "plugin:process|restart", platform::Json::object(),
                  test::kWaitLimit, &d);
        // The restart is answered by the application, not passed to the framework.
        EXPECT_EQ(d, platform::IpcDisposition::Answered);
      }
      if (step == Quit) f.app.quit.quit();
      if (step == Exit) on_run_event(f.app, platform::RunEvent::Exit, true);
      // An update's restart puts "--start-update" in front of the arguments; the executable exec'd
      // is still exe.
      if (step == Update) request_restart(f.app, "/opt/quillmarsh-helper/0.4.0/quillmarsh-helper");
    }
    // The loop is asked to end by the restart itself, before Exit.
    if (c.steps.front() == Restart) {
      EXPECT_EQ(f.platform.exit_requested.get(), std::optional<int>(0));
    }
    // Stderr is captured only to keep the restart's log out of the test output.
    testing::internal::CaptureStderr();
    restart_if_requested(f.app);
    testing::internal::GetCapturedStderr();
    // A quit before or after the restart, or a restart only after Exit, leaves no exec at all.
    ASSERT_EQ(f.platform.restart_impl.execs.size(), c.exec_args ? 1u : 0u);
    if (!c.exec_args) continue;
    EXPECT_EQ(f.platform.restart_impl.execs[0].executable, exe);
    EXPECT_EQ(f.platform.restart_impl.execs[0].args, *c.exec_args);
  }
}

// Not knowing where this executable is, a restart could only end the run:
// the page is told so, and the application runs on.
TEST(ProcessRestart, IsRefusedWhenTheExecutableIsUnknown) {
  // The default fixture has no executable path.
  AppFixture f;
  ASSERT_FALSE(f.app.paths.exe_path);
  platform::IpcDisposition d{};
  auto a = call_page(f.app, "local", "qlm://localhost/index.html", "plugin:process|restart", platform::Json::object(),
                     test::kWaitLimit, &d);
  EXPECT_EQ(d, platform::IpcDisposition::Answered);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  // The page is told why; no exit is requested and no relaunch is marked.
  EXPECT_EQ(std::get<platform::Json>(a->value), "cannot restart: this executable's path is unknown");
  EXPECT_FALSE(f.platform.exit_requested.get());
  EXPECT_FALSE(f.app.relaunch.load());
}

TEST_F(Dispatch, OpenerOpensTheParsedUrlNotThePagesText) {
  const std::string maker = f.app.config.maker_domain;
  auto opened = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                     {{"url", "https://help." + maker + "\\@evil.com/a b"}});
  EXPECT_TRUE(opened.ok);
  auto blocked = call("local", "qlm://localhost/index.html", "plugin:opener|open_url",
                      {{"url", "https://evil.com%40x." + maker + "/"}});
  EXPECT_FALSE(blocked.ok);
  // What is opened is the parsed URL: the backslash became a slash and the space %20, while the
  // percent-encoded host was refused.
  EXPECT_EQ(f.platform.opened_urls(), std::vector<std::string>{"https://help." + maker + "/@evil.com/a%20b"});
}

// A console caller is window "main" on the console origin, an explicit :443 included. A main
// caller is window "main" on its own sign-in page. Labels are matched with case, and a missing URL
// passes neither check.
TEST_F(Dispatch, CallerChecks) {
  const std::string console = f.app.config.console_origin;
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
    EXPECT_EQ(console::is_console_caller(f.sys().console, caller), c.console_caller)
        << c.window << " " << c.url.value_or("-");
    EXPECT_EQ(console::require_main_caller(f.sys().console, caller), c.main_caller)
        << c.window << " " << c.url.value_or("-");
  }
  // Error codes are serialised as an object with one code field.
  EXPECT_EQ(serialize_error_code(ConsoleErrorCode::RateLimited).dump(), R"({"code":"rate_limited"})");
}

}  // namespace
}  // namespace qlm
