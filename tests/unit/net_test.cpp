/*
 * Checks the network layer against a local test server: origin_of cuts a URL down to lower-case
 * scheme, host and any non-default port, or to empty when it has no host. perform hands back a
 * redirect as the answer. It refuses headers that could split the request before connecting.
 * capped_https_request sends nothing over plain http. parse_json refuses nesting past
 * kMaxJsonDepth, counting only brackets outside strings.
 */
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "net/http.h"
#include "net/json.h"
#include "net/origin.h"

namespace qlm::net {
namespace {

TEST(Origin, OfTheUrlAsParsed) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"qlm://localhost/index.html", "qlm://localhost"},
      {"https://App.Example.com/path?q#f", "https://app.example.com"},
      {"https://app.example.com:443/", "https://app.example.com"},
      {"https://app.example.com:8443/", "https://app.example.com:8443"},
      {"http://127.0.0.1:80", "http://127.0.0.1"},
      {"http://user:pw@host:81/x", "http://host:81"},
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"", ""},
      {"no-scheme", ""},
  };
  // Streaming the URL names the failing case: port 443 on https and 80 on http vanish, 8443 and 81
  // stay, and user:pw is dropped.
  for (const auto& [url, origin] : cases) EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(Http, RedirectsAreAnswersNotDetours) {
  test::TestHttpServer server([](const test::HttpRequest& req, test::HttpConn& c) {
    // Only /from redirects, so a request count of one shows /to was never asked for and the POST
    // body went out once.
    if (req.target == "/from") c.send(test::http_answer(307, "", "Location: /to\r\n"));
    else c.send(test::http_answer(200, "followed"));
  });
  Request req;
  req.method = "POST";
  req.url = server.base_url() + "/from";
  req.body = R"({"secret":1})";
  Response r = perform(req);
  EXPECT_TRUE(r.head_done);
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(Http, HeadersThatCouldSplitTheRequestAreRefused) {
  test::TestHttpServer server([](const test::HttpRequest&, test::HttpConn& c) { c.send(test::http_answer(200, "")); });
  // The four cases are a CR LF in a value, a line feed in a name, a colon in a name and a NUL byte
  // in a value; the zero count below shows none reached the server.
  for (auto header : std::vector<std::pair<std::string, std::string>>{
           {"Authorization", "Bearer a\r\nX-Evil: 1"}, {"X\nY", "v"}, {"A:B", "v"}, {"N", std::string("a\0b", 3)}}) {
    Request req;
    req.url = server.base_url() + "/";
    req.headers = {header};
    Response r = perform(req);
    EXPECT_TRUE(r.refused) << header.first;
    EXPECT_FALSE(r.head_done);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

// The cloud's requests never go out over plain http.
TEST(Http, ACappedHttpsRequestGoesOnlyToHttps) {
  test::TestHttpServer server([](const test::HttpRequest&, test::HttpConn& c) { c.send(test::http_answer(200, "x")); });
  // The same server answers a plain Request, so this refusal depends on the http scheme alone.
  const Response refused = perform(capped_https_request("GET", server.base_url() + "/", test::kWaitLimit, 16, 16));
  EXPECT_FALSE(refused.head_done);
  EXPECT_EQ(server.request_count(), 0u);
  Request plain;
  plain.url = server.base_url() + "/";
  EXPECT_EQ(perform(plain).status, 200);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OutsideJson, NestingIsCountedOutsideStrings) {
  // For example, arrays(2) gives [[]] and objects(2) gives {"k":{"k":1}}, each exactly two deep.
  auto arrays = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](size_t depth) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += R"({"k":)";
    return s + "1" + std::string(depth, '}');
  };
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  };
  // In the escaped-quote case the string holds \" and then the brackets, so none of them counts.
  // In the escaped-backslash case the string ends after \\, and the arrays that follow sit inside
  // the outer array, one past the limit.
  const std::vector<Case> cases = {
      {"flat", R"({"a":[1,2],"b":{"c":null}})", true},
      {"arrays at the limit", arrays(kMaxJsonDepth), true},
      {"arrays one past", arrays(kMaxJsonDepth + 1), false},
      {"objects at the limit", objects(kMaxJsonDepth), true},
      {"objects one past", objects(kMaxJsonDepth + 1), false},
      {"mixed one past", "[" + objects(kMaxJsonDepth) + "]", false},
      {"brackets in a string", "[\"" + std::string(1000, '{') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(1000, '[') + "\"]", true},
      {"escaped backslash closes it", "[\"\\\\\"," + arrays(kMaxJsonDepth) + "]", false},
      {"not JSON", "[1,", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!parse_json(c.text).is_discarded(), c.parses);
  }
}

}  // namespace
}  // namespace qlm::net
