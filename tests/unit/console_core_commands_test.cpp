/*
 * Tests the console commands that reach the local core service. Each call goes through the real
 * dispatcher by way of `dispatched`, which waits on a promise for the answer. A loopback test HTTP
 * server records every request the core client sends and answers with whatever the fixture set
 * last. The fixture points the core endpoint at that server with the token "tok" and starts with a
 * default reply of 200 {"ok":true}; tests replace the reply through `reply` or `set_answer`. The
 * tests cover the permission check, argument checks made before any request, request building,
 * error mapping, image size limits, the generic core_call passthrough, time limits by path and
 * core state reporting.
 */
#include <chrono>

#include <gtest/gtest.h>

#include <future>

#include "core/core_call.h"
#include "core/http_client.h"
#include "core/supervisor.h"
#include "core_test_support.h"

namespace qlm {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpRequest;
using test::http_answer;

// kConsoleCaller is the window and page the console commands accept; kLocal is the local page that
// only the generic core_call accepts.
const Caller kConsoleCaller{"main", "https://app.quillmarsh.com/contents/42"};
const Caller kLocal{"local", "qlm://localhost/index.html"};
// A fetch id is 32 lowercase hex characters. kAccount is the uppercase hyphenated form; requests
// carry the kAccountLower form, as RequestsUseTheValidatedValues shows.
const std::string kFetchId = "0123456789abcdef0123456789abcdef";
const std::string kAccount = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
const std::string kAccountLower = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// The page's answer to `command`, as the dispatcher gives it once the
// permission check has let the call through.
platform::IpcAnswer dispatched(Subsystems& s, const Caller& caller, const std::string& command,
                               platform::Json args = platform::Json::object()) {
  // The promise is held by a shared pointer so the answer callback, which may run on another
  // thread after dispatch returns, keeps it alive through its own copy.
  auto answer = std::make_shared<std::promise<platform::IpcAnswer>>();
  platform::IpcRequest req{caller.window_label, caller.window_label, caller.url, command, std::move(args), false};
  // If dispatch returns false the failure is recorded, but the wait below still runs and then
  // times out with its own message.
  EXPECT_TRUE(s.dispatcher.dispatch(req, [answer](platform::IpcAnswer a) { answer->set_value(std::move(a)); }))
      << command;
  auto future = answer->get_future();
  // The wait is bounded, so a command that never answers fails the test after test::kWaitLimit
  // instead of hanging it. The failure answer lets the caller's comparisons go on.
  if (future.wait_for(test::kWaitLimit) != std::future_status::ready) {
    ADD_FAILURE() << command << " was never answered";
    return platform::IpcAnswer::failure("no answer");
  }
  return future.get();
}

// The application's subsystems, the supervisor pointed at a loopback
// responder whose answer each test sets.
class ConsoleCoreCommands : public ::testing::Test {
 protected:
  ConsoleCoreCommands()
      : server([this](const HttpRequest&, HttpConn& conn) {
          // The handler runs on the server's thread. It copies the current answer under the lock
          // and calls it outside, so a slow answer (one that holds the connection open) never
          // blocks set_answer.
          std::function<void(HttpConn&)> a;
          {
            std::lock_guard<std::mutex> g(mu);
            a = answer;
          }
          a(conn);
        }) {
    // Every test starts with the core reachable at the loopback server, which is why each request
    // is expected to carry "Bearer tok".
    f.sys().core.endpoint.set(core::CoreEndpoint{server.base_url(), "tok"});
    // 25 MiB over loopback can take longer than the product's limit on a busy machine.
    f.sys().core.timings.image_fetch_limit = test::kWaitLimit;
    reply(200, R"({"ok":true})");
  }

  platform::IpcAnswer call(const Caller& caller, const std::string& command,
                           platform::Json args = platform::Json::object()) {
    return dispatched(f.sys(), caller, command, std::move(args));
  }
  // The "body" key is left out for std::nullopt, which is not the same as an explicit JSON null:
  // CoreCallBodiesAndAnswers checks both.
  platform::IpcAnswer core_call(const Caller& caller, const std::string& method, const std::string& path,
                                std::optional<platform::Json> body) {
    platform::Json args = {{"method", method}, {"path", path}};
    if (body) args["body"] = *body;
    return call(caller, "core_call", std::move(args));
  }

  // The headers string is passed through to http_answer as raw header text, for example
  // "Content-Type: image/png\r\n".
  void reply(int status, const std::string& body, const std::string& headers = "") {
    set_answer([=](HttpConn& c) { c.send(http_answer(status, body, headers)); });
  }
  void set_answer(std::function<void(HttpConn&)> a) {
    std::lock_guard<std::mutex> g(mu);
    answer = std::move(a);
  }

  // Turns an answer into a comparable string: "ok:" or "err:", then either the JSON dump or
  // "bytes:" with the byte count. A 10-byte image shows as "ok:bytes:10".
  static std::string shown(const platform::IpcAnswer& a) {
    std::string s = a.ok ? "ok:" : "err:";
    if (auto* j = std::get_if<nlohmann::ordered_json>(&a.value)) return s + j->dump();
    return s + "bytes:" + std::to_string(std::get<std::vector<uint8_t>>(a.value).size());
  }

  // Members are built in declaration order, so mu and answer exist before the server starts
  // calling its handler. They are destroyed in reverse order, so the server goes first and its
  // handler can never touch a destroyed mutex or function.
  AppFixture f;
  std::mutex mu;
  std::function<void(HttpConn&)> answer;
  test::TestHttpServer server;
};

// Each caller differs from kConsoleCaller in one way: the page, a missing URL, a host with a
// suffix added, the scheme, or the window label. The arguments are invalid on purpose, so a
// "forbidden" answer proves the permission check comes before the argument checks. No request may
// reach the server.
TEST_F(ConsoleCoreCommands, CallersOutsideTheConsoleAreRefusedBeforeArgumentChecks) {
  const std::vector<Caller> callers = {
      {"main", "qlm://localhost/shell.html"},
      {"main", std::nullopt},
      {"main", "https://app.quillmarsh.com.evil.example/"},
      {"main", "http://app.quillmarsh.com/"},
      {"local", "https://app.quillmarsh.com/"},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.window_label + " " + c.url.value_or("-"));
    for (const auto& a :
         {call(c, "reference_fetch", {{"input", " "}}), call(c, "reference_fetch_status", {{"fetch_id", "x"}}),
          call(c, "reference_fetch_image", {{"fetch_id", "x"}, {"image_id", "0"}}),
          call(c, "reference_fetch_cancel", {{"fetch_id", kFetchId}}),
          call(c, "account_login", {{"account_id", "x"}, {"rebind", true}}),
          call(c, "account_login_status", {{"account_id", kAccount}}),
          call(c, "account_login_cancel", {{"account_id", "x"}})}) {
      EXPECT_EQ(shown(a), R"(err:{"code":"forbidden"})");
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The input limit counts characters, not bytes: 5000 three-byte characters (15000 bytes) pass and
// 5001 fail. A trailing space still counts toward the 5001. Input that is only whitespace,
// including Unicode spaces, is refused. Valid input is sent exactly as given, padding and all.
TEST_F(ConsoleCoreCommands, ReferenceInputIsCheckedAndSentUntrimmed) {
  std::string cjk5000;
  for (int i = 0; i < 5000; ++i) cjk5000 += "中";
  struct Case {
    const char* name;
    std::string input;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"spaces", "  \t\n ", false},
      {"unicode spaces only", "\u3000\u00a0\u2003", false},
      {"5000 three-byte characters", cjk5000, true},
      {"5001 characters", cjk5000 + "中", false},
      {"5001 with a trailing space", cjk5000 + " ", false},
      {"padded", "  https://example.com/a \n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken before each case so an invalid case can prove it sent nothing.
    const size_t before = server.request_count();
    auto a = call(kConsoleCaller, "reference_fetch", {{"input", c.input}});
    if (!c.valid) {
      EXPECT_EQ(shown(a), R"(err:{"code":"invalid"})");
      EXPECT_EQ(server.request_count(), before);
      continue;
    }
    EXPECT_EQ(shown(a), R"(ok:{"ok":true})");
    auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/v1/reference/fetch");
    EXPECT_EQ(req.headers["content-type"], "application/json");
    EXPECT_EQ(nlohmann::ordered_json::parse(req.body), (nlohmann::ordered_json{{"input", c.input}}));
  }
}

TEST_F(ConsoleCoreCommands, IdsThatCouldChangeThePathAreInvalid) {
  // Each id is one step away from the 32-lowercase-hex shape: uppercase, one character short or
  // long, a slash, a percent sign, empty, or a non-hex letter.
  const std::vector<std::string> bad_fetch = {
      "0123456789ABCDEF0123456789ABCDEF", kFetchId.substr(1), kFetchId + "0", "0123456789abcdef/123456789abcdef",
      "0123456789abcdef0123456789abcde%", "", "0123456789abcdeg0123456789abcdef"};
  for (const auto& id : bad_fetch) {
    SCOPED_TRACE(id);
    EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_status", {{"fetch_id", id}})), R"(err:{"code":"invalid"})");
    EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_cancel", {{"fetch_id", id}})), R"(err:{"code":"invalid"})");
    EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", id}, {"image_id", "1"}})), R"(err:{"code":"invalid"})");
  }
  // Image ids "999" and "1" pass elsewhere. Here "0", a leading zero, "1000", letters, a sign, a
  // leading space and a non-ASCII digit are each refused.
  for (std::string id : {"0", "01", "1000", "", "1a", "-1", " 1", "१"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", id}})), R"(err:{"code":"invalid"})");
  }
  const std::vector<std::string> bad_accounts = {
      "3f2504e04f8911d39a0c0305e82c3301",           // no hyphens
      "{3f2504e0-4f89-11d3-9a0c-0305e82c3301}",     // braces
      "3f2504e0-4f89-11d3-9a0c-0305e82c3301-0000",  // extra group
      "3f2504e0-4f89-11d3-9a0c0305-e82c3301",       // groups moved
      "3f2504e0-4f89-11d3-9a0c-0305e82c330g",       // not hex
      "3f2504e0-4f89-11d3-9a0c-0305e82c3301/",      // path text
      "-3f2504e0-4f89-11d3-9a0c-0305e82c330",       // leading hyphen
      "",
  };
  for (const auto& id : bad_accounts) {
    SCOPED_TRACE(id);
    EXPECT_EQ(shown(call(kConsoleCaller, "account_login", {{"account_id", id}})), R"(err:{"code":"invalid"})");
    EXPECT_EQ(shown(call(kConsoleCaller, "account_login_status", {{"account_id", id}})), R"(err:{"code":"invalid"})");
    EXPECT_EQ(shown(call(kConsoleCaller, "account_login_cancel", {{"account_id", id}})), R"(err:{"code":"invalid"})");
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// Each call maps to exactly one request, in call order. The uppercase account id appears
// lowercased in the path. A login with no "rebind" argument sends {"rebind":false}. Requests
// without a body carry no content-type.
TEST_F(ConsoleCoreCommands, RequestsUseTheValidatedValues) {
  call(kConsoleCaller, "reference_fetch_status", {{"fetch_id", kFetchId}});
  call(kConsoleCaller, "reference_fetch_cancel", {{"fetch_id", kFetchId}});
  call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "999"}});
  call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "1"}});
  call(kConsoleCaller, "account_login", {{"account_id", kAccount}});
  call(kConsoleCaller, "account_login", {{"account_id", kAccountLower}, {"rebind", true}});
  call(kConsoleCaller, "account_login_status", {{"account_id", kAccount}});
  call(kConsoleCaller, "account_login_cancel", {{"account_id", kAccount}});

  struct Seen {
    std::string method, target, body;
    bool json;
  };
  const std::vector<Seen> expected = {
      {"GET", "/v1/reference/fetch/" + kFetchId, "", false},
      {"DELETE", "/v1/reference/fetch/" + kFetchId, "", false},
      {"GET", "/v1/reference/fetch/" + kFetchId + "/images/999", "", false},
      {"GET", "/v1/reference/fetch/" + kFetchId + "/images/1", "", false},
      {"POST", "/v1/accounts/" + kAccountLower + "/login", R"({"rebind":false})", true},
      {"POST", "/v1/accounts/" + kAccountLower + "/login", R"({"rebind":true})", true},
      {"GET", "/v1/accounts/" + kAccountLower + "/login-status", "", false},
      {"POST", "/v1/accounts/" + kAccountLower + "/login/cancel", "{}", true},
  };
  auto reqs = server.requests();
  // This is an ASSERT so the indexed loop below never reads past either vector.
  ASSERT_EQ(reqs.size(), expected.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, expected[i].method);
    EXPECT_EQ(reqs[i].target, expected[i].target);
    EXPECT_EQ(reqs[i].body, expected[i].body);
    EXPECT_EQ(reqs[i].has_header("content-type"), expected[i].json);
    EXPECT_EQ(reqs[i].headers["authorization"], "Bearer tok");
  }
}

// A core error whose "error" is an object with a string code is passed on whole, and fields
// outside "error" are dropped. Any other failing answer becomes "unavailable". On 200, an empty
// body becomes null, JSON passes unchanged, and anything else is "unavailable".
TEST_F(ConsoleCoreCommands, CoreErrorsReachTheConsoleMapped) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"core error object passed on whole", 409,
       R"({"error":{"code":"bound_elsewhere","message":"在另一台电脑上","retry_after":3},"x":1})",
       R"(err:{"code":"bound_elsewhere","message":"在另一台电脑上","retry_after":3})"},
      {"500 html", 500, "<html>bad</html>", R"(err:{"code":"unavailable"})"},
      {"error code not a string", 400, R"({"error":{"code":4}})", R"(err:{"code":"unavailable"})"},
      {"error not an object", 400, R"({"error":"nope"})", R"(err:{"code":"unavailable"})"},
      {"200 empty", 200, "", "ok:null"},
      {"200 not json", 200, "<html/>", R"(err:{"code":"unavailable"})"},
      {"200 json passed unchanged", 200, R"({"status":"running","images":[]})",
       R"(ok:{"status":"running","images":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reply(c.status, c.body);
    EXPECT_EQ(shown(call(kConsoleCaller, "account_login", {{"account_id", kAccount}, {"rebind", false}})), c.expected);
  }
  // With no endpoint, the command fails as "unavailable" without reaching the server.
  f.sys().core.endpoint.set(std::nullopt);
  EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_status", {{"fetch_id", kFetchId}})), R"(err:{"code":"unavailable"})");
}

// Images come back as raw bytes. An image is refused as "too_large" when the declared length is
// over the limit and when the body read is one byte over it; an image of exactly
// core::kMaxImageBytes is accepted.
TEST_F(ConsoleCoreCommands, ImagesAreRawBytesWithinTheLimit) {
  const std::string too_large = R"(err:{"code":"too_large","message":"这张图太大了，没有读进来"})";
  const std::string exact(core::kMaxImageBytes, 'i');

  set_answer([](HttpConn& c) {
    // The declared length is one byte past 25 MiB (26214400 + 1), and no body follows.
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 26214401\r\n\r\n");
    // Held only briefly: the stand-in serves one connection at a time and
    // the next calls must not queue behind this one.
    c.wait_for_close(5s);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "1"}})), too_large);
  // Refused without waiting for the body, which would come only once the client has gone.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, test::kWaitLimit);

  set_answer([&](HttpConn& c) { c.send(http_answer(200, exact + "i", "", false)); });
  EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "1"}})), too_large);

  set_answer([&](HttpConn& c) { c.send(http_answer(200, exact, "Content-Type: image/png\r\n")); });
  auto a = call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "2"}});
  ASSERT_TRUE(a.ok);
  auto* bytes = std::get_if<std::vector<uint8_t>>(&a.value);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(bytes->size(), core::kMaxImageBytes);

  // The length 10 is given explicitly so the two trailing NUL bytes stay in the string and are
  // compared byte for byte.
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  set_answer([&](HttpConn& c) { c.send(http_answer(200, png)); });
  a = call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "3"}});
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(std::get<std::vector<uint8_t>>(a.value), std::vector<uint8_t>(png.begin(), png.end()));

  // Error answers for images are mapped the same way as for the other commands.
  reply(409, R"({"error":{"code":"not_ready","message":"还没好"}})");
  EXPECT_EQ(shown(call(kConsoleCaller, "reference_fetch_image", {{"fetch_id", kFetchId}, {"image_id", "1"}})),
            R"(err:{"code":"not_ready","message":"还没好"})");
}

// core_call is refused with kind "bad_response" from the console window. From the local page it
// accepts only paths starting with "/v1/" exactly (case-sensitive) and refuses any path with a "."
// or ".." segment, percent-encoded forms such as %2e%2e or .%2E included. A refusal sends nothing.
TEST_F(ConsoleCoreCommands, CoreCallOnlyForTheLocalWindowUnderV1) {
  const std::string refused = R"(err:{"kind":"bad_response"})";
  EXPECT_EQ(shown(core_call({"main", "https://app.quillmarsh.com/"}, "GET", "/v1/status", std::nullopt)),
            refused);
  for (std::string path : {"/v2/status", "v1/status", "/V1/status", "/v1", "", "//v1/status", "/v1/../secret",
                           "/v1/%2e%2e/unpair", "/v1/accounts/%2E./x", "/v1/a/./b", "/v1/.%2E", "/v1/x/..",
                           "/v1/%2e?x"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shown(core_call(kLocal, "GET", path, std::nullopt)), refused);
  }
  EXPECT_EQ(server.request_count(), 0u);

  // Dots that are not whole segments, and anything in the query, are the core's business.
  for (std::string path : {"/v1/status", "/v1/a..b/c", "/v1/.well/x", "/v1/x?next=/../y", "/v1/%2e%2ex"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(shown(core_call(kLocal, "GET", path, std::nullopt)), R"(ok:{"ok":true})");
    // Accepted paths, the query included, are forwarded to the core exactly as given.
    EXPECT_EQ(server.requests().back().target, path);
  }
}

// A JSON null body sends no body and no content-type. An object sends "{}" as JSON, and the number
// 0 sends "0".
TEST_F(ConsoleCoreCommands, CoreCallBodiesAndAnswers) {
  core_call(kLocal, "POST", "/v1/pause", platform::Json(nullptr));
  core_call(kLocal, "PUT", "/v1/settings", platform::Json::object());
  core_call(kLocal, "POST", "/v1/x", platform::Json(0));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[2].body, "0");

  // A non-2xx answer becomes kind "status", carrying the numeric code and the parsed body. A 204
  // with an empty body is ok:null.
  reply(409, R"({"error":{"code":"busy"}})");
  EXPECT_EQ(shown(core_call(kLocal, "POST", "/v1/jobs/1/focus", std::nullopt)),
            R"(err:{"body":{"error":{"code":"busy"}},"code":409,"kind":"status"})");
  reply(204, "");
  EXPECT_EQ(shown(core_call(kLocal, "POST", "/v1/resume", std::nullopt)), "ok:null");
  // A method string with extra text is refused before any request.
  EXPECT_EQ(shown(core_call(kLocal, "GET /v1/x", "/v1/status", std::nullopt)), R"(err:{"kind":"bad_response"})");

  f.sys().core.endpoint.set(std::nullopt);
  EXPECT_EQ(shown(core_call(kLocal, "GET", "/v1/status", std::nullopt)), R"(err:{"kind":"unavailable"})");
}

// The limit is chosen by case-sensitive substring anywhere in the path, the query included.
// "recheck" or "self-test" gives 200s and wins over "diagnostics", which gives 120s. Anything else
// gets 15s, so "/v1/Recheck" gets 15s.
TEST(CoreCallLimit, ByPathText) {
  using core::core_call_limit;
  EXPECT_EQ(core_call_limit("/v1/accounts/a/recheck"), 200s);
  EXPECT_EQ(core_call_limit("/v1/self-test"), 200s);
  EXPECT_EQ(core_call_limit("/v1/tasks?from=/recheck"), 200s);
  EXPECT_EQ(core_call_limit("/v1/diagnostics"), 120s);
  EXPECT_EQ(core_call_limit("/v1/diagnostics/self-test"), 200s);
  EXPECT_EQ(core_call_limit("/v1/status"), 15s);
  EXPECT_EQ(core_call_limit("/v1/Recheck"), 15s);
}

// The first state is phase "starting" with 0 restarts and a null message. set_core_state changes
// what core_state answers and fires state_changed once.
TEST(CoreState, AnswersTheCurrentStatus) {
  AppFixture f;
  std::vector<nlohmann::ordered_json> states;
  f.sys().core.state_changed.connect([&](const core::CoreStatus& s) { states.push_back(core::core_status_json(s)); });
  auto core_state = [&] { return std::get<platform::Json>(dispatched(f.sys(), kLocal, "core_state").value); };
  EXPECT_EQ(core_state(), (nlohmann::ordered_json{{"phase", "starting"}, {"restarts", 0}, {"message", nullptr}}));
  // Assigning restarts directly emits nothing; only set_core_state does, which is why exactly one
  // state is recorded.
  f.sys().core.restarts = 3;
  core::set_core_state(f.sys().core, core::CorePhase::Restarting, "后台服务意外停止，正在重新启动");
  EXPECT_EQ(core_state(),
            (nlohmann::ordered_json{{"phase", "restarting"}, {"restarts", 3}, {"message", "后台服务意外停止，正在重新启动"}}));
  EXPECT_EQ(core::serialize_core_status(core::core_snapshot(f.sys().core)),
            R"({"phase":"restarting","restarts":3,"message":"后台服务意外停止，正在重新启动"})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], core_state());
}

}  // namespace
}  // namespace qlm
