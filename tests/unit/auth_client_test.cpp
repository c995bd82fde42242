// The desktop sign-in client against the stand-in cloud over loopback https:
// paths, headers and sorted bodies as the service sees them, the status
// mapping, redirects refused, the 1 MiB cap and the time limit.
#include "auth/client.h"
#include "auth_fakes.h"
#include "standin_cloud.h"
#include "net/http.h"

namespace qlm::auth {
namespace {

using cloud_test::Cloud;
using cloud_test::s256;
// Every expected path is built from this prefix, and log() asks the cloud only for requests under
// it, so the test's own control calls never show up among the logged entries.
const std::string kAuth = "/api/v1/desktop-auth";
// Compared byte for byte with the user-agent header of every logged request in the first test.
const std::string kAgent = "Quillmarsh/0.3.6 QuillmarshDesktop/0.3.6";

// Each test gets its own cloud, started with "--manual-approve" so that a request is approved only
// when the test posts to /device/approve, and a client built from settings().
class AuthClient : public ::testing::Test {
 protected:
  AuthClient() { net::set_extra_trust(net::ExtraTrust{"127.0.0.1", cloud.ca()}); }
  ~AuthClient() override { net::set_extra_trust(std::nullopt); }

  // The client's URL is the cloud's origin plus kAuth. The third value stays test::kWaitLimit
  // whatever the caller passes, and only the last one follows `deadline`. TimeLimitAndTrust passes
  // 1500 ms to get a client that gives up before a 4000 ms delay ends.
  ClientSettings settings(std::chrono::milliseconds deadline = test::kWaitLimit) {
    return ClientSettings{cloud.origin() + kAuth, kAgent, test::kWaitLimit, deadline};
  }
  // Requests the service received under the sign-in service, oldest first.
  nlohmann::json log() { return cloud.control("GET", "/log?prefix=" + kAuth)["entries"]; }
  // Each rule carries a "path", and the cloud uses it to shape its answer to the next request on
  // that path. StatusMapping queues exactly one rule before each poll it sends.
  void queue(nlohmann::json override_rule) { cloud.control("POST", "/queue", override_rule); }

  // The challenge is s256 of the verifier given here, so a later poll or token call that sends the
  // same verifier matches this start at the service.
  Json start_body(const std::string& verifier) {
    return {{"client",
             {{"app_version", "0.3.6"}, {"arch", "x86_64"}, {"hostname", "desk"}, {"os", "linux"}, {"os_version", "X"}}},
            {"code_challenge", s256(verifier)},
            {"code_challenge_method", "S256"},
            {"state", "state-1"}};
  }

  // Declared before `client` because members are built in declaration order, and settings() reads
  // cloud.origin(). Swapping the two lines would read a cloud that is not yet built.
  Cloud cloud{{"--manual-approve"}};
  DesktopAuthClient client{settings()};
};

TEST_F(AuthClient, TheWholeProtocolAsTheServiceSeesIt) {
  ASSERT_TRUE(cloud.ready());
  // The same 43-character verifier serves both start requests in this test, and the second start
  // reuses start_body with it.
  const std::string verifier(43, 'v');
  auto started = client.start(start_body(verifier));
  ASSERT_TRUE(std::holds_alternative<StartResponse>(started));
  const StartResponse& s = std::get<StartResponse>(started);
  EXPECT_EQ(s.display_code.size(), 8u);
  // The page the service hands back must embed the same display code the client reports.
  EXPECT_EQ(s.verification_uri_complete, cloud.origin() + "/device?code=" + s.display_code);

  // The first poll comes before any approval, so it must answer Pending.
  EXPECT_EQ(std::get<PollStatus>(client.poll(s.request_id, verifier)).kind, PollStatus::Kind::Pending);
  cloud.control("POST", "/device/approve", {{"request_id", s.request_id}});
  auto approved = std::get<PollStatus>(client.poll(s.request_id, verifier));
  ASSERT_EQ(approved.kind, PollStatus::Kind::Approved);
  // Keeps the first refresh token so that it can be sent again after rotation.
  const Tokens first = *approved.tokens;

  auto refreshed = client.refresh(first.refresh_token);
  ASSERT_TRUE(std::holds_alternative<Tokens>(refreshed));
  // Refresh rotates the token: the answer's refresh token must differ from the one sent.
  EXPECT_NE(std::get<Tokens>(refreshed).refresh_token, first.refresh_token);
  // The rotated-away token is refused, and that ends the session.
  auto reused = std::get<ApiError>(client.refresh(first.refresh_token));
  // Sending the rotated-away token a second time is a 401 that carries the reuse code.
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.code, "refresh_token_reused");

  // The browser's callback carries a code the client exchanges.
  auto next = client.start(start_body(verifier));
  // This second request is never polled. It is finished only through the code exchange below.
  const std::string id = std::get<StartResponse>(next).request_id;
  // With "poll" false, the approval answer carries the code that a browser callback would deliver,
  // and the test passes that code to client.token.
  auto approval = cloud.control("POST", "/device/approve", {{"request_id", id}, {"poll", false}});
  // A wrong code is refused with invalid_code and does not use up the request: the right code
  // still gets tokens on the next line.
  EXPECT_EQ(std::get<ApiError>(client.token(id, "not-the-code", verifier)).code, "invalid_code");
  const Tokens tokens = std::get<Tokens>(client.token(id, approval["code"].get<std::string>(), verifier));

  // With false, web_session answers a cookie; with true, it answers an entry URL carrying a
  // ticket.
  auto cookie = std::get<WebSession>(client.web_session(tokens.access_token, false));
  ASSERT_TRUE(cookie.cookie);
  EXPECT_EQ(cookie.cookie->name, "qlm_session");
  auto ticket = std::get<WebSession>(client.web_session(tokens.access_token, true));
  ASSERT_TRUE(ticket.enter_url);
  // rfind(prefix, 0) can only match at position 0, so comparing it with 0 is a prefix check on the
  // entry URL.
  EXPECT_EQ(ticket.enter_url->rfind(cloud.origin() + "/enter?ticket=", 0), 0u);
  // revoke answers an optional error, so an empty result means success.
  EXPECT_FALSE(client.revoke(tokens.access_token, tokens.refresh_token));
  // After revoke, the same access token is refused with 401.
  auto after = std::get<ApiError>(client.web_session(tokens.access_token, false));
  EXPECT_EQ(after.status, 401);

  // Every request: POST to its path, the service user agent, JSON with its
  // keys sorted, the bearer only where it belongs.
  for (const auto& e : log()) {
    SCOPED_TRACE(e["path"].get<std::string>());
    EXPECT_EQ(e["method"], "POST");
    EXPECT_EQ(e["headers"]["user-agent"], kAgent);
    EXPECT_EQ(e["headers"]["content-type"], "application/json");
    // nlohmann::json keeps object keys in sorted order, and dump() without an indent is compact.
    // Re-dumping the parsed body gives back the sent text only if the client sent it compact and
    // sorted.
    auto body = nlohmann::json::parse(e["body"].get<std::string>());
    EXPECT_EQ(body.dump(), e["body"].get<std::string>());  // compact, keys sorted
    // Only web-session and revoke are sent with the bearer. A bearer on any other path fails, and
    // so does a missing bearer on these two.
    const bool bearer = e["path"] == kAuth + "/web-session" || e["path"] == kAuth + "/revoke";
    EXPECT_EQ(e["headers"].contains("authorization"), bearer);
    if (bearer) {
      EXPECT_EQ(e["headers"]["authorization"], "Bearer " + tokens.access_token);
    }
  }
  auto entries = log();
  std::set<std::string> paths;
  // Collecting the paths into a set checks that all six operations were reached, and that no other
  // path under kAuth was asked.
  for (const auto& e : entries) paths.insert(e["path"]);
  EXPECT_EQ(paths, (std::set<std::string>{kAuth + "/start", kAuth + "/poll", kAuth + "/refresh", kAuth + "/token",
                                          kAuth + "/web-session", kAuth + "/revoke"}));
  // The log is oldest first, so entries[0] is the first start and entries[1] is the first poll.
  // The exact text pins code_verifier before request_id.
  EXPECT_EQ(entries[1]["body"], R"({"code_verifier":")" + verifier + R"(","request_id":")" + s.request_id + "\"}");
  const auto revoke = std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e["path"] == kAuth + "/revoke"; });
  ASSERT_NE(revoke, entries.end());
  // Revoke's body holds only the refresh token, and the access token travels in the header.
  EXPECT_EQ((*revoke)["body"], R"({"refresh_token":")" + tokens.refresh_token + "\"}");
}

// Each case queues one answer for /poll and checks how the client maps it to an ApiError.
TEST_F(AuthClient, StatusMapping) {
  const std::string poll = kAuth + "/poll";
  struct Case {
    nlohmann::json override_rule;
    ApiError want;
  };
  // A 429 with "Retry-After: 7" yields retry_after 7, while a date-form Retry-After yields none. A
  // JSON error without a string "code" (HTML, or code 5) keeps only the status. A 200 whose status
  // is "Pending" instead of "pending" is a bad response, as is any answer the client cannot read.
  const Case cases[] = {
      {{{"status", 404}, {"code", "pairing_not_found"}}, ApiError::http(404, "pairing_not_found")},
      {{{"status", 429}, {"code", "rate_limited"}, {"headers", {{"Retry-After", "7"}}}},
       ApiError::http(429, "rate_limited", 7)},
      {{{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, {"body", "{}"}},
       ApiError::http(429)},
      {{{"status", 503}, {"body", "<html>down</html>"}, {"content_type", "text/html"}}, ApiError::http(503)},
      {{{"status", 500}, {"json", {{"code", 5}}}}, ApiError::http(500)},
      {{{"status", 200}, {"body", "<html>hi</html>"}, {"content_type", "text/html"}}, ApiError::bad_response()},
      {{{"status", 200}, {"json", {{"status", "Pending"}}}}, ApiError::bad_response()},
      // A redirect is not followed, not even to the service itself.
      {{{"status", 307}, {"headers", {{"Location", kAuth + "/poll"}}}, {"body", ""}}, ApiError::bad_response()},
  };
  // Each case gets exactly one poll and one queued rule, so the rules and polls stay paired one to
  // one.
  for (const auto& c : cases) {
    nlohmann::json rule = c.override_rule;
    rule["path"] = poll;
    queue(rule);
    auto r = client.poll("req", "verifier");
    ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << rule.dump();
    EXPECT_EQ(std::get<ApiError>(r), c.want) << rule.dump();
  }
  // Revoke ignores what a successful answer holds.
  queue({{"path", kAuth + "/revoke"}, {"status", 200}, {"body", "<html/>"}, {"content_type", "text/html"}});
  // With neither a bearer nor a refresh token, revoke still succeeds, and the HTML body of its 200
  // is not read.
  EXPECT_FALSE(client.revoke(std::nullopt, std::nullopt));
  // When both values are absent, neither key is sent, and the body is an empty JSON object.
  EXPECT_EQ(log().back()["body"], "{}");
  // The redirect was answered once and never followed.
  size_t polls = 0;
  // Adding the bool counts 1 for each poll entry. Eight cases must give exactly eight polls, so
  // the 307 did not lead to a second request at its Location.
  for (const auto& e : log()) polls += e["path"] == poll;
  EXPECT_EQ(polls, std::size(cases));
}

TEST_F(AuthClient, AnswersAreCappedAt1MiB) {
  const std::string path = kAuth + "/poll";
  // pad_to 1048576 is exactly 1 MiB and is accepted. The next rule, one byte more, is refused.
  queue({{"path", path}, {"json", {{"status", "pending"}}}, {"pad_to", 1048576}});
  EXPECT_EQ(std::get<PollStatus>(client.poll("r", "v")).kind, PollStatus::Kind::Pending);
  queue({{"path", path}, {"json", {{"status", "pending"}}}, {"pad_to", 1048577}});
  EXPECT_EQ(std::get<ApiError>(client.poll("r", "v")), ApiError::bad_response());
  // A chunked answer has no declared length, and it is still refused once it passes 1 MiB.
  queue({{"path", path}, {"json", {{"status", "pending"}}}, {"pad_to", 1048577}, {"chunked", true}});
  EXPECT_EQ(std::get<ApiError>(client.poll("r", "v")), ApiError::bad_response());
  // A 5,000,000-byte error body still reports status 500. Its code "x" is dropped, so the expected
  // value carries no code.
  queue({{"path", path}, {"status", 500}, {"code", "x"}, {"pad_to", 5000000}});
  EXPECT_EQ(std::get<ApiError>(client.poll("r", "v")), ApiError::http(500));
  // A body cut short is unreadable.
  queue({{"path", path}, {"json", {{"status", "pending"}}}, {"pad_to", 4096}, {"truncate_at", 100}});
  EXPECT_EQ(std::get<ApiError>(client.poll("r", "v")), ApiError::bad_response());
}

TEST_F(AuthClient, TimeLimitAndTrust) {
  // The 1500 ms limit runs out before the queued 4000 ms delay ends, and that ends in a transport
  // error, not an HTTP status.
  DesktopAuthClient hasty(settings(std::chrono::milliseconds(1500)));
  queue({{"path", kAuth + "/poll"}, {"delay_ms", 4000}});
  EXPECT_TRUE(std::get<ApiError>(hasty.poll("r", "v")).is_transport());
  // Trust for another host does not cover this one; nor does the system's.
  net::set_extra_trust(net::ExtraTrust{"localhost", cloud.ca()});
  EXPECT_TRUE(std::get<ApiError>(client.poll("r", "v")).is_transport());
  net::set_extra_trust(std::nullopt);
  EXPECT_TRUE(std::get<ApiError>(client.poll("r", "v")).is_transport());
  // Nothing listens here.
  DesktopAuthClient nowhere(ClientSettings{"https://127.0.0.1:1" + kAuth, kAgent});
  EXPECT_TRUE(std::get<ApiError>(nowhere.poll("r", "v")).is_transport());
}

}  // namespace
}  // namespace qlm::auth
