// The stand-in cloud (bin/qlm-cloud) as a child process, spoken to over
// https with libcurl trusting only the CA it generated: the sign-in
// service, the console site, the update host and the control endpoint.
#include <fstream>

#include "standin_cloud.h"

namespace {

using namespace qlm::cloud_test;

// A started device sign-in with its verifier.
struct SignIn {
  // 43 characters is the shortest verifier PKCE allows.
  std::string verifier = std::string(43, 'v');
  Json started;
  std::string id() const { return started.value("request_id", ""); }
};

// The state "st-1" sent here is what the callback URLs in the control test echo back; a non-200
// answer is recorded as a failure but still returned, and id() then yields an empty string.
SignIn start_sign_in(Cloud& cloud, const std::string& verifier = std::string(43, 'v')) {
  SignIn s;
  s.verifier = verifier;
  Reply r = cloud.api("start", {{"client", {{"hostname", "desk"}, {"os", "linux"}}},
                                {"code_challenge", s256(verifier)},
                                {"code_challenge_method", "S256"},
                                {"state", "st-1"}});
  EXPECT_EQ(r.status, 200) << r.body;
  s.started = r.json();
  return s;
}

// The plain verifier goes with each poll, so the service can compare its challenge with the one
// given at start.
Reply poll(Cloud& cloud, const SignIn& s) {
  return cloud.api("poll", {{"code_verifier", s.verifier}, {"request_id", s.id()}});
}

// Yields an empty string for any reply that is not a JSON object, such as the raw HTML override,
// so comparisons fail instead of throwing.
std::string code_of(const Reply& r) {
  Json j = r.json();
  return j.is_object() ? j.value("code", "") : "";
}

TEST(StandinCloud, ServesHttpsTrustedOnlyThroughItsOwnCaAndStopsWhenStdinCloses) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  const Json& info = cloud.info();
  EXPECT_EQ(info["event"], "ready");
  EXPECT_EQ(cloud.origin(), "https://127.0.0.1:" + std::to_string(info["port"].get<int>()));
  EXPECT_TRUE(fs::exists(cloud.ca()));
  // Masking with perms::all drops the type bits, so the comparison sees only the permission
  // pattern, owner read and write.
  EXPECT_EQ(fs::status(cloud.dir() / "certs" / "key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The CA vouches for both loopback names and for the second origin.
  std::string port = std::to_string(info["port"].get<int>());
  for (const std::string& base :
       {cloud.origin(), "https://localhost:" + port, info["other_origin"].get<std::string>()}) {
    Reply r = fetch({"GET", base + "/_console/style.css", {}, {}, cloud.ca()});
    EXPECT_EQ(r.code, CURLE_OK) << base << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.status, 200) << base;
  }
  // With an empty ca libcurl uses the system trust store, which does not know the generated CA, so
  // the handshake fails verification.
  Reply untrusted = fetch({"GET", cloud.origin() + "/", {}, {}, ""});
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION);

  // Closing stdin is the ordinary way to stop the child, and it must then exit with code 0.
  cloud.close_stdin();
  EXPECT_EQ(cloud.wait_exit(qlm::test::kWaitLimit), 0);
}

TEST(StandinCloud, SigtermStopsItAndRemovesTheCertificatesItPlacedItself) {
  Cloud cloud({}, /*own_cert_dir=*/false);
  ASSERT_TRUE(cloud.ready());
  // The CA's parent directory is taken as what the child created by itself; after SIGTERM it must
  // be gone.
  fs::path made = fs::path(cloud.ca()).parent_path();
  ASSERT_TRUE(fs::exists(made));
  cloud.signal(SIGTERM);
  EXPECT_EQ(cloud.wait_exit(qlm::test::kWaitLimit), 0);
  EXPECT_FALSE(fs::exists(made));
}

TEST(StandinCloud, DeviceSignInApprovesByItselfAndChecksTheVerifier) {
  // Approval after 0 ms means the first poll with the right verifier is already approved; interval
  // and expires-in reappear in the start answer.
  Cloud cloud({"--approve-after-ms", "0", "--interval", "3", "--expires-in", "120"});
  ASSERT_TRUE(cloud.ready());
  SignIn s = start_sign_in(cloud);
  const Json& a = s.started;
  EXPECT_EQ(a["interval"], 3);
  EXPECT_EQ(a["expires_in"], 120);
  EXPECT_EQ(a["display_code"].get<std::string>().size(), 8u);
  EXPECT_EQ(a["verification_uri_complete"],
            cloud.origin() + "/device?code=" + a["display_code"].get<std::string>());

  // The copy keeps the request id and changes only the verifier; the refusal does not use up the
  // request, because the right verifier succeeds next.
  SignIn wrong = s;
  wrong.verifier = std::string(43, 'w');
  Reply refused = poll(cloud, wrong);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(code_of(refused), "invalid_code_verifier");

  Reply approved = poll(cloud, s);
  ASSERT_EQ(approved.status, 200) << approved.body;
  Json body = approved.json();
  EXPECT_EQ(body["status"], "approved");
  for (const char* key : {"access_token", "refresh_token", "session_id"})
    EXPECT_TRUE(body["tokens"][key].is_string()) << key;
  EXPECT_EQ(body["tokens"]["paired"], false);  // no pairing code was sent

  // Once approved, the tokens are handed out a single time and a second poll is refused as
  // request_used.
  Reply again = poll(cloud, s);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(code_of(again), "request_used");

  // Malformed start requests.
  const std::string challenge = s256(std::string(43, 'v'));
  // Each body breaks one rule: not an object, method plain, challenge too short, no client, no
  // state.
  const std::vector<Json> bad = {
      Json::array(),
      {{"client", Json::object()}, {"code_challenge", challenge}, {"code_challenge_method", "plain"}, {"state", "s"}},
      {{"client", Json::object()}, {"code_challenge", "short"}, {"code_challenge_method", "S256"}, {"state", "s"}},
      {{"code_challenge", challenge}, {"code_challenge_method", "S256"}, {"state", "s"}},
      {{"client", Json::object()}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}},
  };
  for (const auto& b : bad) EXPECT_EQ(cloud.api("start", b).status, 400) << b.dump();
  // An unknown request id is 404, not 400, even with a well-formed body.
  EXPECT_EQ(cloud.api("poll", {{"code_verifier", s.verifier}, {"request_id", "dr_unknown"}}).status, 404);
}

TEST(StandinCloud, ControlDeniesExpiresAndApprovesForTheBrowserCallback) {
  // Manual approval keeps every request pending until the control endpoint decides it.
  Cloud cloud({"--manual-approve"});
  ASSERT_TRUE(cloud.ready());

  SignIn denied = start_sign_in(cloud);
  EXPECT_EQ(poll(cloud, denied).json()["status"], "pending");
  // No request_id is given; the answer names the request started just before, the only pending
  // one.
  Json d = cloud.control("POST", "/device/deny", {{"reason", "too_many_attempts"}});
  EXPECT_EQ(d["request_id"], denied.id());
  // The callback carries only the state and access_denied; the reason reaches the client solely
  // through poll.
  EXPECT_EQ(d["callback"], "quillmarsh://auth/callback?state=st-1&error=access_denied");
  Json denied_answer = poll(cloud, denied).json();
  EXPECT_EQ(denied_answer["status"], "denied");
  EXPECT_EQ(denied_answer["reason"], "too_many_attempts");

  SignIn expired = start_sign_in(cloud);
  cloud.control("POST", "/device/expire", {{"request_id", expired.id()}});
  EXPECT_EQ(poll(cloud, expired).json()["status"], "expired");

  SignIn callback = start_sign_in(cloud);
  // With poll false the approval travels only in the callback URL, so polling still says pending.
  Json approval = cloud.control("POST", "/device/approve", {{"poll", false}});
  ASSERT_TRUE(approval["code"].is_string());
  EXPECT_EQ(approval["callback"],
            "quillmarsh://auth/callback?code=" + approval["code"].get<std::string>() + "&state=st-1");
  EXPECT_EQ(poll(cloud, callback).json()["status"], "pending");  // only the callback carries it

  // The exchange needs code, verifier and request id; a wrong code is refused without using up the
  // request, the right one yields tokens, and a repeat is request_used.
  Json exchange = {{"code", "ac_wrong"}, {"code_verifier", callback.verifier}, {"request_id", callback.id()}};
  Reply wrong_code = cloud.api("token", exchange);
  EXPECT_EQ(wrong_code.status, 400);
  EXPECT_EQ(code_of(wrong_code), "invalid_code");
  exchange["code"] = approval["code"];
  Reply tokens = cloud.api("token", exchange);
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  EXPECT_TRUE(tokens.json()["refresh_token"].is_string());
  EXPECT_EQ(code_of(cloud.api("token", exchange)), "request_used");

  // The device page shows the code and takes the user's decision.
  SignIn page = start_sign_in(cloud);
  // The page accepts the code with a dash after four characters and shows it split by a space:
  // ABCDEFGH is requested as ABCD-EFGH and shown as ABCD EFGH.
  std::string code = page.started["display_code"];
  Reply shown = cloud.https("GET", "/device?code=" + code.substr(0, 4) + "-" + code.substr(4));
  EXPECT_NE(shown.body.find(code.substr(0, 4) + " " + code.substr(4)), std::string::npos);
  EXPECT_NE(shown.body.find("id=\"approve\""), std::string::npos);
  // A form post with action=approve answers 303, and the next poll then sees the approval.
  Reply decided = cloud.https("POST", "/device", "code=" + code + "&action=approve",
                              {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(decided.status, 303);
  EXPECT_EQ(poll(cloud, page).json()["status"], "approved");
}

TEST(StandinCloud, RefreshRotatesTheTokenAndAReusedOneEndsTheSession) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  // The control endpoint creates a signed-in session directly, without the device flow.
  Json first = cloud.control("POST", "/sessions");
  std::string r1 = first["refresh_token"];

  // Refreshing rotates both tokens but keeps the session id.
  Reply rotated = cloud.api("refresh", {{"refresh_token", r1}});
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string r2 = rotated.json()["refresh_token"];
  EXPECT_NE(r2, r1);
  EXPECT_EQ(rotated.json()["session_id"], first["session_id"]);
  EXPECT_NE(rotated.json()["access_token"], first["access_token"]);

  // An unknown refresh token is only refused; it ends no session.
  EXPECT_EQ(code_of(cloud.api("refresh", {{"refresh_token", "rt_unknown"}})), "invalid_refresh_token");
  // Reusing r1 after rotation is answered 401 and also ends the session, so even the current r2
  // now gets session_revoked.
  Reply reused = cloud.api("refresh", {{"refresh_token", r1}});
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(code_of(reused), "refresh_token_reused");
  Reply dead = cloud.api("refresh", {{"refresh_token", r2}});
  EXPECT_EQ(dead.status, 401);
  EXPECT_EQ(code_of(dead), "session_revoked");
  EXPECT_EQ(cloud.api("refresh", Json::object()).status, 400);
}

TEST(StandinCloud, WebSessionGivesCookiesAndTicketsThatTheConsoleHonours) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  std::string access = cloud.control("POST", "/sessions")["access_token"];

  Json cookie = cloud.api("web-session", {{"delivery", "cookie"}}, access).json();
  const Json& c = cookie["cookie"];
  EXPECT_EQ(c["name"], "qlm_session");
  EXPECT_EQ(c["path"], "/");
  EXPECT_EQ(c["http_only"], true);
  EXPECT_EQ(c["secure"], true);
  EXPECT_EQ(c["same_site"], "Lax");
  EXPECT_TRUE(c["max_age"].is_number_integer());
  EXPECT_EQ(cookie["dashboard_url"], cloud.origin() + "/dashboard");

  // The console knows the cookie; without it a page sends the visitor to /login.
  Reply page = cloud.https("GET", "/tasks/abc", std::nullopt,
                           {"Cookie: other=1; qlm_session=" + c["value"].get<std::string>()});
  // The Cookie header puts another cookie before qlm_session, so the console must pick its cookie
  // out of a list; the page lists cookie names in table cells.
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("已登录"), std::string::npos);
  EXPECT_NE(page.body.find("<td>other</td>"), std::string::npos);
  // Without the cookie the page redirects to /login with next set to the requested path.
  Reply anonymous = cloud.https("GET", "/tasks/abc");
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.headers["location"], "/login?next=/tasks/abc");

  // A ticket enters once: it sets the cookie and lands on the dashboard.
  std::string enter = cloud.api("web-session", {{"delivery", "ticket"}}, access).json()["enter_url"];
  // The ticket address must lie on the cloud's own origin; visiting it sets a ck_-prefixed cookie
  // with HttpOnly, Secure and SameSite=Lax and redirects to /dashboard.
  ASSERT_EQ(enter.rfind(cloud.origin() + "/enter?ticket=", 0), 0u) << enter;
  std::string path = enter.substr(cloud.origin().size());
  Reply entered = cloud.https("GET", path);
  EXPECT_EQ(entered.status, 302);
  EXPECT_EQ(entered.headers["location"], "/dashboard");
  EXPECT_EQ(entered.headers["set-cookie"].rfind("qlm_session=ck_", 0), 0u);
  EXPECT_NE(entered.headers["set-cookie"].find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos);
  // A second visit with the same ticket is turned away to /login?error=ticket, so a ticket works
  // once.
  EXPECT_EQ(cloud.https("GET", path).headers["location"], "/login?error=ticket");

  // A scripted entry address carries a fresh ticket and a route; only local
  // routes are followed.
  for (const auto& [next, landing] : std::vector<std::pair<std::string, std::string>>{
           {"/tasks/abc", "/tasks/abc"}, {"//evil.example/x", "/dashboard"}}) {
    // The scripted address is a template whose {ticket} is replaced with a fresh ticket; a next
    // beginning with // points to another host, so the landing falls back to /dashboard.
    cloud.control("POST", "/web-session",
                  {{"mode", "ticket"}, {"enter_url", cloud.origin() + "/enter?ticket={ticket}&next=" + next}});
    std::string routed = cloud.api("web-session", {{"delivery", "cookie"}}, access).json()["enter_url"];
    ASSERT_EQ(routed.find("{ticket}"), std::string::npos);
    EXPECT_EQ(cloud.https("GET", routed.substr(cloud.origin().size())).headers["location"], landing) << next;
  }

  // Scripted answers: forced forms, attribute patches, refusals.
  cloud.control("POST", "/web-session", {{"mode", "both"}, {"cookie", {{"domain", "localhost"}, {"max_age", nullptr}}}});
  // Mode both adds enter_url even to cookie delivery; the cookie patch sets domain, and null
  // removes max_age from the answer.
  Json both = cloud.api("web-session", {{"delivery", "cookie"}}, access).json();
  EXPECT_TRUE(both["enter_url"].is_string());
  EXPECT_EQ(both["cookie"]["domain"], "localhost");
  EXPECT_FALSE(both["cookie"].contains("max_age"));
  // Mode status forces the given refusal; posting an empty object afterwards clears the scripting
  // so later calls answer normally.
  cloud.control("POST", "/web-session", {{"mode", "status"}, {"status", 403}, {"code", "tenant_suspended"}});
  Reply suspended = cloud.api("web-session", {{"delivery", "cookie"}}, access);
  EXPECT_EQ(suspended.status, 403);
  EXPECT_EQ(code_of(suspended), "tenant_suspended");
  cloud.control("POST", "/web-session", Json::object());

  // Missing bearer, unknown bearer and an unknown delivery form are each refused.
  EXPECT_EQ(code_of(cloud.api("web-session", {{"delivery", "cookie"}})), "missing_token");
  EXPECT_EQ(code_of(cloud.api("web-session", {{"delivery", "cookie"}}, "at_unknown")), "invalid_token");
  EXPECT_EQ(cloud.api("web-session", {{"delivery", "post"}}, access).status, 400);

  // Revoking with the bearer ends the session everywhere.
  EXPECT_EQ(cloud.api("revoke", Json::object(), access).status, 200);
  // After revoking with the bearer and an empty body, the access token gets session_revoked and
  // the earlier cookie no longer admits, which shows as a 302 to /login.
  Reply revoked = cloud.api("web-session", {{"delivery", "cookie"}}, access);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(code_of(revoked), "session_revoked");
  EXPECT_EQ(cloud.https("GET", "/dashboard", std::nullopt,
                        {"Cookie: qlm_session=" + c["value"].get<std::string>()})
                .status,
            302);

  // Revoking by refresh token, and an access token expired by control.
  Json other = cloud.control("POST", "/sessions");
  // Revoking by refresh token needs no bearer; the refresh token is then dead as well.
  EXPECT_EQ(cloud.api("revoke", {{"refresh_token", other["refresh_token"]}}).status, 200);
  EXPECT_EQ(code_of(cloud.api("refresh", {{"refresh_token", other["refresh_token"]}})), "session_revoked");
  std::string third = cloud.control("POST", "/sessions")["access_token"];
  // Expiring tokens through control makes access tokens unknown, invalid_token rather than
  // session_revoked, since the session itself remains.
  cloud.control("POST", "/tokens/expire");
  EXPECT_EQ(code_of(cloud.api("web-session", {{"delivery", "cookie"}}, third)), "invalid_token");
}

TEST(StandinCloud, QueuedOverridesChangeTheNextAnswersOfAPath) {
  Cloud cloud({"--manual-approve"});
  ASSERT_TRUE(cloud.ready());
  const std::string start = "/api/v1/desktop-auth/start";
  // Four overrides for one path, used one per request in queue order; once used up the path
  // answers normally.
  cloud.control("POST", "/queue",
                Json::array({{{"path", start}, {"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"code", "slow"}},
                             {{"path", start}, {"body", "<html>not json"}, {"delay_ms", 10}},
                             {{"path", start}, {"merge", {{"expires_in", 5}, {"interval", nullptr}}}},
                             {{"path", start}, {"status", 307}, {"headers", {{"Location", cloud.origin() + "/elsewhere"}}}}}));

  // Header names arrive lower-cased from collect_header, hence "retry-after".
  Reply limited = fetch({"POST", cloud.origin() + start, "{}", {}, cloud.ca()});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.headers["retry-after"], "7");
  EXPECT_EQ(code_of(limited), "slow");

  // The raw non-JSON body comes with status 200 after a 10 ms delay.
  Reply broken = fetch({"POST", cloud.origin() + start, "{}", {}, cloud.ca()});
  EXPECT_EQ(broken.status, 200);
  EXPECT_EQ(broken.body, "<html>not json");

  // The merge patches the normal answer: expires_in replaced, interval removed by null, request_id
  // and other fields kept.
  Json merged = start_sign_in(cloud).started;
  EXPECT_EQ(merged["expires_in"], 5);
  EXPECT_FALSE(merged.contains("interval"));
  EXPECT_TRUE(merged["request_id"].is_string());

  // fetch does not follow redirects, so the 307 and its Location are seen as sent.
  Reply moved = fetch({"POST", cloud.origin() + start, "{}", {}, cloud.ca()});
  EXPECT_EQ(moved.status, 307);
  EXPECT_EQ(moved.headers["location"], cloud.origin() + "/elsewhere");

  // Used up: the path answers normally again.
  EXPECT_EQ(start_sign_in(cloud).started["interval"], 2);

  // Body shaping: padded to a size, cut short, sent chunked.
  cloud.control("POST", "/queue", Json::array({{{"path", "/_console/style.css"}, {"pad_to", 2000000}},
                                               {{"path", "/_console/style.css"}, {"truncate_at", 100}},
                                               {{"path", "/_console/style.css"}, {"chunked", true}}}));
  // With a queue of pad_to, truncate_at and chunked: the padded body and content-length match
  // 2000000; the cut body is shorter than its declared length, so libcurl reports
  // CURLE_PARTIAL_FILE; the chunked answer has no content-length but the same body as a plain
  // request.
  Reply padded = cloud.https("GET", "/_console/style.css");
  EXPECT_EQ(padded.body.size(), 2000000u);
  EXPECT_EQ(padded.headers["content-length"], "2000000");
  Reply cut = cloud.https("GET", "/_console/style.css");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body.size(), 100u);
  Reply chunked = cloud.https("GET", "/_console/style.css");
  EXPECT_EQ(chunked.code, CURLE_OK);
  EXPECT_EQ(chunked.headers.count("content-length"), 0u);
  EXPECT_EQ(chunked.headers["transfer-encoding"], "chunked");
  EXPECT_EQ(chunked.body, cloud.https("GET", "/_console/style.css").body);

  // Called with fetch, not control(), because control() expects 200; a path without a leading
  // slash is 400 and a request without the control token is 401.
  Reply bad = fetch({"POST", cloud.info()["control"].get<std::string>() + "/queue",
                     Json{{"path", "no-slash"}}.dump(),
                     {"Authorization: Bearer " + cloud.info()["control_token"].get<std::string>()}, ""});
  EXPECT_EQ(bad.status, 400);
  Reply no_token = fetch({"GET", cloud.info()["control"].get<std::string>() + "/state", {}, {}, ""});
  EXPECT_EQ(no_token.status, 401);
}

TEST(StandinCloud, RequestLogRecordsWhatTheClientSent) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  std::string access = cloud.control("POST", "/sessions")["access_token"];
  // The log mark is its "last" value; since= then returns only entries after it, here exactly the
  // two requests in between, in order.
  Json mark = cloud.control("GET", "/log");
  cloud.api("web-session", {{"delivery", "ticket"}}, access);
  cloud.https("HEAD", "/");

  Json log = cloud.control("GET", "/log?since=" + std::to_string(mark["last"].get<std::uint64_t>()));
  ASSERT_EQ(log["entries"].size(), 2u) << log.dump();
  const Json& post = log["entries"][0];
  EXPECT_EQ(post["method"], "POST");
  EXPECT_EQ(post["path"], "/api/v1/desktop-auth/web-session");
  // The log keeps lower-cased header names and the body exactly as sent.
  EXPECT_EQ(post["headers"]["authorization"], "Bearer " + access);
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
  EXPECT_EQ(post["body"], "{\"delivery\":\"ticket\"}");
  EXPECT_EQ(post["status"], 200);
  EXPECT_EQ(log["entries"][1]["method"], "HEAD");

  // The prefix filter keeps only paths starting with /api/, and /log/clear empties the log.
  Json only_api = cloud.control("GET", "/log?prefix=/api/");
  for (const auto& e : only_api["entries"]) EXPECT_EQ(e["path"].get<std::string>().rfind("/api/", 0), 0u);
  cloud.control("POST", "/log/clear");
  EXPECT_TRUE(cloud.control("GET", "/log")["entries"].empty());
}

TEST(StandinCloud, ProbeAnswersWithTheChosenStatusAndRedirectChain) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  // By default HEAD / redirects to /dashboard; the probe override changes the final status.
  Reply plain = cloud.https("HEAD", "/");
  EXPECT_EQ(plain.status, 302);
  EXPECT_EQ(plain.headers["location"], "/dashboard");

  cloud.control("POST", "/probe", {{"status", 503}});
  EXPECT_EQ(cloud.https("HEAD", "/").status, 503);

  cloud.control("POST", "/probe", {{"status", 204}, {"redirects", 3}});
  std::vector<std::string> hops;
  std::string path = "/";
  // With three redirects the chain runs /_hop/1 to /_hop/3 and then gives 204; the loop stops
  // after ten hops in case the chain never ends.
  for (int i = 0; i < 10; ++i) {
    Reply r = cloud.https("HEAD", path);
    if (r.status != 302) {
      EXPECT_EQ(r.status, 204);
      break;
    }
    path = r.headers["location"];
    hops.push_back(path);
  }
  EXPECT_EQ(hops, (std::vector<std::string>{"/_hop/1", "/_hop/2", "/_hop/3"}));
}

TEST(StandinCloud, UpdateHostServesFilesFromItsDirectoryOnly) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  // Files written after the child started are still served, so they are read at request time.
  fs::path stable = cloud.dir() / "updates" / "stable";
  fs::create_directories(stable);
  std::ofstream(stable / "latest.json") << R"({"version":"9.9.9"})";
  // A 300000-byte binary package with bytes i*7 modulo 256, NULs included, checks that the
  // transfer is byte-exact.
  std::string package(300000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  std::ofstream(stable / "qlm-9.9.9.tar.gz", std::ios::binary) << package;
  // secret.txt lies outside the update directory and is reachable from stable only through the
  // symlink.
  std::ofstream(cloud.dir() / "secret.txt") << "outside";
  fs::create_symlink(cloud.dir() / "secret.txt", stable / "link.txt");

  Reply feed = cloud.https("GET", "/desktop/stable/latest.json");
  EXPECT_EQ(feed.status, 200);
  EXPECT_EQ(feed.json()["version"], "9.9.9");
  EXPECT_EQ(feed.headers["content-type"], "application/json");
  Reply pkg = cloud.https("GET", "/desktop/stable/qlm-9.9.9.tar.gz");
  EXPECT_EQ(pkg.status, 200);
  EXPECT_TRUE(pkg.body == package);

  // Each must be 404: a channel with no files, the symlink out, .. raw and percent-encoded (fetch
  // sets PATH_AS_IS, so libcurl does not normalise them away) and a dotfile.
  for (const char* path : {"/desktop/beta/latest.json", "/desktop/stable/link.txt",
                           "/desktop/../secret.txt", "/desktop/%2e%2e/secret.txt", "/desktop/stable/.hidden"}) {
    EXPECT_EQ(cloud.https("GET", path).status, 404) << path;
  }

  // A single override may be queued as a plain object; the cut body must equal the first 1000
  // bytes exactly.
  cloud.control("POST", "/queue", {{"path", "/desktop/stable/qlm-9.9.9.tar.gz"}, {"truncate_at", 1000}});
  Reply cut = cloud.https("GET", "/desktop/stable/qlm-9.9.9.tar.gz");
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(cut.body, package.substr(0, 1000));
}

TEST(StandinCloud, ConsolePagesAndTheirActionChannel) {
  Cloud cloud({});
  ASSERT_TRUE(cloud.ready());
  std::string other = cloud.info()["other_origin"];
  struct Case {
    std::string path;
    int status;
    std::vector<std::string> contains;
  };
  // Each page must answer the status and contain every listed fragment; an empty list checks the
  // status only.
  const std::vector<Case> cases = {
      {"/login?next=/dashboard", 200, {"请登录", "data-cmd=\"reauth\"", "data-cmd=\"sign_out\""}},
      {"/_test/links", 200,
       {"id=\"link-allowed\" href=\"https://www.quillmarsh.com/", "href=\"mailto:", "href=\"file:///",
        "href=\"javascript:", "target=\"_blank\"", "data-open="}},
      {"/_test/frame", 200, {"<iframe id=\"other-frame\"", "src=\"" + other + "/_frame/embed\""}},
      {"/_test/chunk", 200, {"src=\"/_next/static/chunks/"}},
      {"/_test/chunk?kind=import", 200, {"import('/_next/static/chunks/"}},
      {"/_test/blank", 200, {"<body>\n</body>"}},
      {"/_next/static/chunks/app-missing.js", 404, {}},
      {"/nowhere", 404, {"找不到页面"}},
  };
  for (const auto& c : cases) {
    Reply r = cloud.https("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    for (const auto& text : c.contains) EXPECT_NE(r.body.find(text), std::string::npos) << c.path << ": " << text;
  }
  // The second origin is served under the same CA and its embed page carries the frame channel
  // marker.
  Reply embed = fetch({"GET", other + "/_frame/embed", {}, {}, cloud.ca()});
  EXPECT_EQ(embed.status, 200);
  EXPECT_NE(embed.body.find("data-channel=\"frame\""), std::string::npos);

  // A page long-polls for actions that tests queue, and reports back.
  cloud.control("POST", "/page/actions", {{"channel", "top"}, {"actions", {{{"do", "invoke"}, {"cmd", "retry_connect"}}}}});
  // An action queued for channel "top" comes back from the page's poll as a JSON array; the report
  // is accepted with 204 and listed by control with origin "main", a field the report body does
  // not contain.
  Reply actions = cloud.https("GET", "/_console/actions?channel=top");
  EXPECT_EQ(actions.json(), Json::parse(R"([{"do":"invoke","cmd":"retry_connect"}])"));
  Reply report = cloud.https("POST", "/_console/report", R"({"kind":"invoke","ok":true})",
                             {"Content-Type: application/json"});
  EXPECT_EQ(report.status, 204);
  Json reports = cloud.control("GET", "/page/reports")["reports"];
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["kind"], "invoke");
  EXPECT_EQ(reports[0]["origin"], "main");
}

}  // namespace
