/*
 * Drives core_request and fetch_reference_image against a local test HTTP server that writes raw,
 * hand-made answers, and checks how each answer, stall, method or size maps to a value or a
 * CoreError. Every test builds a CoreSupervisor, points its endpoint at the server through attach,
 * sends one or more requests and checks either what the server recorded or the result as rendered
 * by kind_of. Results are compared as text, so a value and an error can sit in the same expected
 * column. The proxy test sets and clears environment variables through test::EnvGuard.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/supervisor.h"
#include "core_test_support.h"

namespace qlm::core {
namespace {

using namespace std::chrono_literals;
using test::HttpConn;
using test::HttpRequest;
using test::TestHttpServer;
using test::http_answer;
using test::kWaitLimit;

// Sets the endpoint to the server's base URL with the given token and hands the same supervisor
// back, so it can go straight into core_request; the default "tok" is the token
// ImageDownloadLimits expects in every authorization header.
CoreSupervisor& attach(CoreSupervisor& sup, const TestHttpServer& server, const std::string& token = "tok") {
  sup.endpoint.set(CoreEndpoint{server.base_url(), token});
  return sup;
}

// Flattens a result into one string: an error becomes its core_error_json dump, a value becomes
// "value:" plus its JSON, so an empty 200 body reads "value:null" and cannot be mistaken for any
// error text.
std::string kind_of(const CoreResult<nlohmann::ordered_json>& r) {
  if (auto* e = std::get_if<CoreError>(&r)) return core_error_json(*e).dump();
  return "value:" + std::get<nlohmann::ordered_json>(r).dump();
}

TEST(CoreHttp, AnswerMapping) {
  struct Case {
    const char* name;
    std::string raw;       // the whole answer as sent
    std::string expected;  // kind_of
  };
  // Two quotes around kMaxAnswerBytes - 2 letters make a JSON string of exactly kMaxAnswerBytes
  // bytes, so appending one space puts the answer one byte over the limit.
  const std::string big_json = "\"" + std::string(kMaxAnswerBytes - 2, 'a') + "\"";
  // depth opening brackets then depth closing ones: nested(512) is 1024 bytes of valid JSON 512
  // levels deep, nested(100000) is 200000 bytes.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Rules the table fixes: a body of only whitespace, Unicode spaces included, counts as null; a
  // 204 ignores its body; trailing text after JSON is bad_response; each bad byte inside a string
  // becomes one three-byte replacement sequence; a 302 is not followed; an error status keeps a
  // JSON body but one that is not JSON, too big or too deep turns into null; a broken status line,
  // a cut head or a short body are unavailable; 512 levels are read and 513 refused, counting only
  // brackets outside strings.
  const std::vector<Case> cases = {
      {"json", http_answer(200, R"({"a":1})"), R"(value:{"a":1})"},
      {"empty", http_answer(200, ""), "value:null"},
      {"blank", http_answer(200, " \r\n\t "), "value:null"},
      {"unicode blank", http_answer(200, "\u3000"), "value:null"},
      {"204 with body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n[1,2]", "value:null"},
      {"not json", http_answer(200, "<html>hi</html>"), R"({"kind":"bad_response"})"},
      {"json then text", http_answer(200, "{} x"), R"({"kind":"bad_response"})"},
      {"invalid utf-8 in string", http_answer(200, "[\"a\xff\xfe" "b\"]"), "value:[\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\"]"},
      {"500 html", http_answer(500, "<html>oops</html>"), R"({"body":null,"code":500,"kind":"status"})"},
      {"404 empty", http_answer(404, ""), R"({"body":null,"code":404,"kind":"status"})"},
      {"404 error object", http_answer(404, R"({"error":{"code":"not_found"}})"),
       R"({"body":{"error":{"code":"not_found"}},"code":404,"kind":"status"})"},
      {"409", http_answer(409, R"({"error":{"code":"busy","message":"m"}})"),
       R"({"body":{"error":{"code":"busy","message":"m"}},"code":409,"kind":"status"})"},
      {"302 is just another status", http_answer(302, "[]", "Location: http://example.com/\r\n"), "value:[]"},
      {"no length, closed", http_answer(200, "[true]", "", false), "value:[true]"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n[1]\r\n0\r\n\r\n", "value:[1]"},
      {"garbage status line", "HELLO THERE\r\n\r\n{}", R"({"kind":"unavailable"})"},
      {"truncated head", "HTTP/1.1 200 OK\r\nContent-Le", R"({"kind":"unavailable"})"},
      {"body shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1]", R"({"kind":"unavailable"})"},
      {"exactly 10 MiB", http_answer(200, big_json), "value:" + big_json},
      {"one byte over", http_answer(200, big_json + " "), R"({"kind":"unavailable"})"},
      {"one byte over, no length", http_answer(200, big_json + " ", "", false), R"({"kind":"unavailable"})"},
      {"error one byte over", http_answer(400, big_json + " "), R"({"body":null,"code":400,"kind":"status"})"},
      // Nesting: what a real answer could need is read, a bomb is refused.
      {"512 levels", http_answer(200, nested(512)), "value:" + nested(512)},
      {"513 levels", http_answer(200, nested(513)), R"({"kind":"bad_response"})"},
      {"200 KB of brackets", http_answer(200, nested(100000)), R"({"kind":"bad_response"})"},
      {"brackets inside strings do not count", http_answer(200, "[\"" + std::string(600, '[') + "\\\"{\"]"),
       "value:[\"" + std::string(600, '[') + "\\\"{\"]"},
      {"error body 200 KB of brackets", http_answer(500, nested(100000)), R"({"body":null,"code":500,"kind":"status"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case; the handler captures c by reference, which stays valid for the
    // whole loop iteration.
    TestHttpServer server([&](const HttpRequest&, HttpConn& conn) { conn.send(c.raw); });
    CoreSupervisor sup{""};
    // No body and kWaitLimit as the deadline for the whole exchange.
    auto r = core_request(attach(sup, server), "GET", "/v1/x", std::nullopt, kWaitLimit);
    auto got = kind_of(r);
    // The 10 MiB and deep-nesting results are compared by size and with EXPECT_TRUE, so a mismatch
    // does not print megabytes into the test output.
    if (got.size() > 200) {
      EXPECT_EQ(got.size(), c.expected.size());
      EXPECT_TRUE(got == c.expected);
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(CoreHttp, RequestCarriesTokenMethodPathAndBody) {
  TestHttpServer server([](const HttpRequest&, HttpConn& conn) { conn.send(http_answer(200, "{}")); });
  CoreSupervisor sup{""};
  attach(sup, server, "secret-token");
  // A query string in the path goes out as part of the request target unchanged.
  core_request(sup, "POST", "/v1/pause?x=1", std::nullopt, kWaitLimit);
  // An empty object is still a body: it is sent as "{}" with a JSON content type, unlike
  // std::nullopt, which sends no body and no content type.
  core_request(sup, "PUT", "/v1/settings", nlohmann::ordered_json::object(), kWaitLimit);
  // false is serialized as "false"; only std::nullopt means no body.
  core_request(sup, "PATCH", "/v1/x", nlohmann::ordered_json(false), kWaitLimit);
  core_request(sup, "DELETE", "/v1/reference/fetch/ab", std::nullopt, kWaitLimit);
  // The server keeps the requests in arrival order, and headers are looked up here by lower-case
  // name.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/v1/pause?x=1");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer secret-token");
  EXPECT_FALSE(reqs[0].has_header("content-type"));
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].method, "PUT");
  EXPECT_EQ(reqs[1].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[1].body, "{}");
  EXPECT_EQ(reqs[2].body, "false");
  EXPECT_EQ(reqs[3].method, "DELETE");
  EXPECT_FALSE(reqs[3].has_header("content-type"));
}

TEST(CoreHttp, EmptyTokenStillSendsBearer) {
  TestHttpServer server([](const HttpRequest&, HttpConn& conn) { conn.send(http_answer(200, "1")); });
  CoreSupervisor sup{""};
  attach(sup, server, "");
  EXPECT_EQ(kind_of(core_request(sup, "GET", "/v1/status", std::nullopt, kWaitLimit)), "value:1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_TRUE(reqs[0].has_header("authorization"));
  // Only the first six characters are checked, so with an empty token whatever follows "Bearer" is
  // left open.
  EXPECT_EQ(reqs[0].headers["authorization"].substr(0, 6), "Bearer");
}

TEST(CoreHttp, NoEndpointIsUnavailableWithoutNetwork) {
  CoreSupervisor sup{""};
  const auto t0 = std::chrono::steady_clock::now();
  // With no endpoint set the request fails as unavailable straight away; it neither connects nor
  // waits out the deadline.
  EXPECT_EQ(kind_of(core_request(sup, "GET", "/v1/status", std::nullopt, kWaitLimit)), R"({"kind":"unavailable"})");
  // No wait for a core to come.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kWaitLimit);
}

TEST(CoreHttp, RefusedConnectionIsUnavailable) {
  std::string base;
  {
    // The server lives only inside this block, so once it ends its port is closed and the saved
    // base URL points at nothing that listens.
    TestHttpServer gone([](const HttpRequest&, HttpConn&) {});
    base = gone.base_url();
  }
  CoreSupervisor sup{""};
  // The endpoint is set by hand, since attach needs a live server object.
  sup.endpoint.set(CoreEndpoint{base, "t"});
  EXPECT_EQ(kind_of(core_request(sup, "GET", "/v1/status", std::nullopt, kWaitLimit)), R"({"kind":"unavailable"})");
}

TEST(CoreHttp, OneDeadlineCoversWaitingAndReading) {
  struct Case {
    const char* name;
    std::function<void(HttpConn&)> answer;
    std::string expected;
  };
  // The answers would complete only after a test's whole wait, if at all.
  const std::vector<Case> cases = {
      {"no answer in time", [](HttpConn& c) { c.pause(kWaitLimit); c.send(http_answer(200, "{}")); },
       R"({"kind":"unavailable"})"},
      {"body stalls", [](HttpConn& c) {
         // Three of the ten declared body bytes, then silence past any deadline this test sets.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n[1,");
         c.pause(kWaitLimit);
       },
       R"({"kind":"unavailable"})"},
      {"slow trickle past the deadline", [](HttpConn& c) {
         // A space every 50 ms keeps bytes arriving, so a timeout per read would never fire; only
         // one deadline over the whole answer ends it.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
         const auto end = std::chrono::steady_clock::now() + kWaitLimit;
         while (std::chrono::steady_clock::now() < end && c.send(" ")) c.pause(50ms);
       },
       R"({"kind":"unavailable"})"},
      {"error body stalls", [](HttpConn& c) {
         // Even when an error body stalls, the status is still reported, with a null body, once
         // the deadline passes.
         c.send("HTTP/1.1 503 X\r\nContent-Length: 10\r\n\r\n{");
         c.pause(kWaitLimit);
       },
       R"({"body":null,"code":503,"kind":"status"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&, HttpConn& conn) { c.answer(conn); });
    CoreSupervisor sup{""};
    // 25 MiB over loopback can take longer than the product's limit on a busy machine.
    sup.timings.image_fetch_limit = kWaitLimit;
    const auto t0 = std::chrono::steady_clock::now();
    // The 600 ms deadline is far below kWaitLimit, so every answer above must be cut off by this
    // single deadline: took lands between 550 ms and kWaitLimit.
    auto r = core_request(attach(sup, server), "GET", "/v1/x", std::nullopt, 600ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(kind_of(r), c.expected);
    EXPECT_GE(took, 550ms);
    EXPECT_LT(took, kWaitLimit);
  }
}

TEST(CoreHttp, ProxyEnvironmentIsIgnored) {
  test::EnvGuard env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
    // Every proxy variable names a loopback port with no test server on it; were any of them used,
    // the request could not reach the server.
    env.set(name, "http://127.0.0.1:9");
  }
  // no_proxy is cleared as well, so no loopback exemption can explain why the request got through.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  TestHttpServer server([](const HttpRequest&, HttpConn& conn) { conn.send(http_answer(200, "[1]")); });
  CoreSupervisor sup{""};
  EXPECT_EQ(kind_of(core_request(attach(sup, server), "GET", "/v1/status", std::nullopt, kWaitLimit)), "value:[1]");
  // Exactly one request reached the server, sent to it directly.
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CoreHttp, MethodMustBeAToken) {
  TestHttpServer server([](const HttpRequest&, HttpConn& conn) { conn.send(http_answer(200, "{}")); });
  CoreSupervisor sup{""};
  attach(sup, server);
  // Each of these is empty or holds a character outside the HTTP token set (space, CR, LF, tab,
  // NUL, non-ASCII, parentheses, slash); the second would smuggle a whole extra request line.
  for (const std::string& m : std::vector<std::string>{"", "GET /v1/other HTTP/1.1\r\nX:", "GE T", "GET\r\n", std::string("GET\0", 4), "GÉT",
                        "GET\t", "(GET)", "GET/"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(kind_of(core_request(sup, m, "/v1/status", std::nullopt, kWaitLimit)), R"({"kind":"bad_response"})");
  }
  // The server received none of the refused requests.
  EXPECT_EQ(server.request_count(), 0u);
  // Letters, digits, '-', '_', '.' and '~' are all token characters, so this unusual method is
  // sent as given.
  EXPECT_EQ(kind_of(core_request(sup, "X-Custom_1.~", "/v1/status", std::nullopt, kWaitLimit)), "value:{}");
  EXPECT_EQ(server.requests().at(0).method, "X-Custom_1.~");
}

TEST(CoreHttp, ImageDownloadLimits) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    std::function<void(HttpConn&)> answer;
    std::string expected;  // "bytes:N" or the error JSON
    bool body_left_unread = false;
  };
  // exact is kMaxImageBytes bytes, which the expected results show as 26214400.
  const std::string exact(kMaxImageBytes, 'p');
  const std::vector<Case> cases = {
      {"declared one over: refused before the body", [](HttpConn& c) {
         // Content-Length one over the limit: the answer is refused from the head alone, and
         // wait_for_close keeps the server holding back the body until the client hangs up.
         c.send("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 26214401\r\n\r\n");
         c.wait_for_close(kWaitLimit);
       },
       R"({"kind":"too_large","max":26214400})", true},
      {"declared with plus and spaces", [](HttpConn& c) {
         // A leading '+' and spaces around the length are still read as the number, so the same
         // refusal follows.
         c.send("HTTP/1.1 200 OK\r\nContent-Length:  +26214401 \r\n\r\n");
         c.wait_for_close(kWaitLimit);
       },
       R"({"kind":"too_large","max":26214400})", true},
      {"undeclared one over", [&](HttpConn& c) { c.send(http_answer(200, exact + "p", "", false)); },
       R"({"kind":"too_large","max":26214400})"},
      {"exactly the limit", [&](HttpConn& c) { c.send(http_answer(200, exact)); }, "bytes:26214400"},
      {"small", [](HttpConn& c) { c.send(http_answer(200, std::string("\x89PNG\0\1", 6))); }, "bytes:6"},
      {"error status", [](HttpConn& c) { c.send(http_answer(409, R"({"error":{"code":"not_ready"}})")); },
       R"({"body":{"error":{"code":"not_ready"}},"code":409,"kind":"status"})"},
      {"cut short", [](HttpConn& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc"); },
       R"({"kind":"unavailable"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const HttpRequest&, HttpConn& conn) { c.answer(conn); });
    CoreSupervisor sup{""};
    // 25 MiB over loopback can take longer than the product's limit on a busy machine.
    sup.timings.image_fetch_limit = kWaitLimit;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = fetch_reference_image(attach(sup, server), "/v1/reference/fetch/x/images/1");
    if (auto* b = std::get_if<Bytes>(&r)) {
      EXPECT_EQ("bytes:" + std::to_string(b->size()), c.expected);
    } else {
      EXPECT_EQ(core_error_json(std::get<CoreError>(r)).dump(), c.expected);
    }
    // Not read: the server holds the body back until the connection closes.
    if (c.body_left_unread) {
      // Ending well inside kWaitLimit shows the client gave up on the answer without waiting for
      // the held-back body.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, kWaitLimit);
    }
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    // In every case the download goes out as one GET carrying the endpoint's bearer token.
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer tok");
  }
}

}  // namespace
}  // namespace qlm::core
