// How the sign-in service's answers are read: records as objects or
// arrays, defaults, wrong types, integer ranges, repeated keys, the poll's
// status, web sessions, Retry-After, and the sign-in view's JSON.
#include <gtest/gtest.h>

#include "auth/api.h"
#include "auth/json_text.h"
#include "auth/view.h"

namespace qlm::auth {
namespace {

// Checks how the sign-in service's parsed answers are turned into start responses, tokens,
// cookies, poll statuses and web sessions, and also the Retry-After reader, the JSON text parser's
// limits and the sign-in view's JSON form. Each table test runs its text through the local parse
// helper, which records a test failure for unparseable text and passes an empty Json on. It then
// checks whether the reader accepted the record, and a few fields. Records come either as objects
// keyed by name or as positional arrays, so most tables hold cases of both forms.
Json parse(const std::string& text) {
  auto v = parse_json_text(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

TEST(AuthReaders, StartResponseDefaultsTypesAndRanges) {
  struct Case {
    const char* text;
    bool readable;
    uint64_t expires_in;
    uint64_t interval;
  };
  // Holds the three required fields without braces. Each case's BASE marker is replaced by this
  // text, so every row shows only the field it tests.
  const std::string base = R"("request_id":"r","display_code":"K7QX2P","verification_uri_complete":"https://c/d?code=1")";
  // With no expires_in or interval the defaults are 600 and 2. 2^64-1 still fits the uint64_t, but
  // 2^64 makes the whole record unreadable. An interval that is fractional, negative, null or a
  // string also refuses the record instead of falling back to the default. Unknown keys and a null
  // optional field are ignored. When interval appears twice, 3 then 9, the reader sees 9. In the
  // array form, four to six elements are accepted, and the fifth and sixth give expires_in and
  // interval.
  const Case cases[] = {
      {"{BASE}", true, 600, 2},
      {"{BASE,\"expires_in\":5,\"interval\":0}", true, 5, 0},
      {"{BASE,\"expires_in\":18446744073709551615}", true, 18446744073709551615u, 2},
      {"{BASE,\"expires_in\":18446744073709551616}", false, 0, 0},  // 2^64
      {"{BASE,\"interval\":2.5}", false, 0, 0},
      {"{BASE,\"interval\":-1}", false, 0, 0},
      {"{BASE,\"interval\":null}", false, 0, 0},
      {"{BASE,\"interval\":\"2\"}", false, 0, 0},
      {"{BASE,\"verification_uri\":null,\"unknown\":[1,{}]}", true, 600, 2},
      {"{BASE,\"verification_uri\":7}", false, 0, 0},
      {"{BASE,\"interval\":3,\"interval\":9}", true, 600, 9},  // the last value counts
      {R"({"request_id":"r","display_code":"K"})", false, 0, 0},
      {R"({"request_id":1,"display_code":"K","verification_uri_complete":"u"})", false, 0, 0},
      {R"(["r","K",null,"u"])", true, 600, 2},
      {R"(["r","K",null,"u",30,5])", true, 30, 5},
      {R"(["r","K",null])", false, 0, 0},
      {R"(["r","K",null,"u",30,5,"extra"])", false, 0, 0},
      {"null", false, 0, 0},
      {"\"text\"", false, 0, 0},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // Only the first BASE is replaced; each case holds at most one. The comma that follows the
    // marker in the case text joins the extra fields on.
    if (auto at = text.find("BASE"); at != std::string::npos) text.replace(at, 4, base);
    auto r = read_start_response(parse(text));
    // The ASSERT ends the whole test at the first row whose readability differs, so later field
    // checks never look at a record that is absent.
    ASSERT_EQ(r.has_value(), c.readable) << text;
    if (!r) continue;
    EXPECT_EQ(r->request_id, "r");
    EXPECT_EQ(r->expires_in, c.expires_in) << text;
    EXPECT_EQ(r->interval, c.interval) << text;
  }
}

TEST(AuthReaders, TokensRequireTheirStringsAndRefuseWrongOptionalTypes) {
  // A numeric access_expires_at is refused, while the array form accepts a time string or null in
  // that slot. A null session_id, user, tenant or paired is accepted. A user object with unknown
  // keys is fine, but a user given as a string or with a numeric name is refused. Both token
  // strings must be present and must be strings.
  const std::pair<const char*, bool> cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", true},
      {R"({"access_token":"a","refresh_token":"r","session_id":null,"user":null,"tenant":null,"paired":null})", true},
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u","name":null,"x":1},"tenant":["t","n"],"paired":true})",
       true},
      {R"({"access_token":"a","refresh_token":"r","access_expires_at":1700000000})", false},
      {R"({"access_token":"a","refresh_token":"r","session_id":5})", false},
      {R"({"access_token":"a","refresh_token":"r","user":"alice"})", false},
      {R"({"access_token":"a","refresh_token":"r","user":{"name":3}})", false},
      {R"({"access_token":"a","refresh_token":"r","paired":"yes"})", false},
      {R"({"access_token":"a"})", false},
      {R"({"refresh_token":"r","access_token":null})", false},
      {R"(["a",null,"r","s"])", true},
      {R"(["a","2030-01-01T00:00:00Z","r"])", true},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(read_tokens(parse(text)).has_value(), readable) << text;
  // The fifth array element is a user object, and the reader takes it in its keyed form inside the
  // positional record.
  auto t = read_tokens(parse(R"(["a",null,"r","s",{"display_name":"Li"}])"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access_token, "a");
  EXPECT_EQ(t->refresh_token, "r");
  EXPECT_EQ(t->session_id, "s");
  EXPECT_EQ(t->user->display_name, "Li");
}

TEST(AuthReaders, ServiceCookieDefaultsAndSignedMaxAge) {
  // With only name and value given, path defaults to "/", http_only and secure to true, and
  // max_age and domain stay empty.
  auto c = read_service_cookie(parse(R"({"name":"qlm_session","value":"v"})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->path, "/");
  EXPECT_TRUE(c->http_only);
  EXPECT_TRUE(c->secure);
  EXPECT_FALSE(c->max_age);
  EXPECT_FALSE(c->domain);

  // max_age is a signed 64-bit count. -5 and 2^63-1 pass, while 2^63 and 1.5 are refused. A null
  // max_age, domain or same_site is accepted, but a null path is not. The array form holds eight
  // slots, with max_age last.
  const std::pair<const char*, bool> cases[] = {
      {R"({"name":"n","value":"v","max_age":-5})", true},
      {R"({"name":"n","value":"v","max_age":9223372036854775807})", true},
      {R"({"name":"n","value":"v","max_age":9223372036854775808})", false},
      {R"({"name":"n","value":"v","max_age":1.5})", false},
      {R"({"name":"n","value":"v","max_age":null,"domain":null,"same_site":null})", true},
      {R"({"name":"n","value":"v","path":null})", false},
      {R"({"name":"n","value":"v","secure":"true"})", false},
      {R"(["n","v","/p",null,false,false,"Strict",60])", true},
  };
  for (const auto& [text, readable] : cases) EXPECT_EQ(read_service_cookie(parse(text)).has_value(), readable) << text;
  // This dereferences without a check and relies on the first row above having been accepted.
  EXPECT_EQ(*read_service_cookie(parse(R"({"name":"n","value":"v","max_age":-5})"))->max_age, -5);
}

TEST(AuthReaders, PollStatusTable) {
  using K = PollStatus::Kind;
  struct Case {
    const char* text;
    std::optional<K> kind;  // none: bad_response
    std::optional<uint64_t> interval;
  };
  // Status names are matched with exact case. A slow_down with an interval that is not a
  // non-negative integer is still read, only without an interval, unlike the start response, which
  // refuses the record. A denied status with reason too_many_attempts becomes its own kind, and
  // any other reason stays Denied. An approved status needs readable tokens. An unknown status, a
  // non-string status, a missing status, the array form and null all count as a bad response.
  const Case cases[] = {
      {R"({"status":"pending"})", K::Pending, {}},
      {R"({"status":"Pending"})", {}, {}},
      {R"({"status":"slow_down","interval":5})", K::SlowDown, 5},
      {R"({"status":"slow_down","interval":-3})", K::SlowDown, {}},
      {R"({"status":"slow_down","interval":2.5})", K::SlowDown, {}},
      {R"({"status":"slow_down","interval":"5"})", K::SlowDown, {}},
      {R"({"status":"slow_down"})", K::SlowDown, {}},
      {R"({"status":"denied"})", K::Denied, {}},
      {R"({"status":"denied","reason":"other"})", K::Denied, {}},
      {R"({"status":"denied","reason":"too_many_attempts"})", K::TooManyAttempts, {}},
      {R"({"status":"expired"})", K::Expired, {}},
      {R"({"status":"approved","tokens":{"access_token":"a","refresh_token":"r"}})", K::Approved, {}},
      {R"({"status":"approved"})", {}, {}},
      {R"({"status":"approved","tokens":{"access_token":"a"}})", {}, {}},
      {R"({"status":"done"})", {}, {}},
      {R"({"status":1})", {}, {}},
      {R"({})", {}, {}},
      {R"(["pending"])", {}, {}},
      {"null", {}, {}},
  };
  for (const auto& c : cases) {
    auto r = read_poll_status(parse(c.text));
    ASSERT_EQ(r.has_value(), c.kind.has_value()) << c.text;
    if (!r) continue;
    // Reached only when the row expects a kind, so dereferencing it is sound here.
    EXPECT_EQ(r->kind, *c.kind) << c.text;
    EXPECT_EQ(r->interval, c.interval) << c.text;
  }
}

TEST(AuthReaders, WebSessionTicketWinsAndCookieIsChecked) {
  // When both enter_url and cookie are present, enter_url is kept and the cookie is dropped.
  auto both = read_web_session(parse(R"({"enter_url":"https://c/enter?t=1","cookie":{"name":"n","value":"v"}})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->enter_url, "https://c/enter?t=1");
  EXPECT_FALSE(both->cookie);

  // The cookie may come in array form, and a non-string dashboard_url is dropped instead of
  // refusing the session.
  auto cookie = read_web_session(parse(R"({"cookie":["n","v"],"dashboard_url":7})"));
  ASSERT_TRUE(cookie && cookie->cookie);
  EXPECT_EQ(cookie->cookie->name, "n");
  EXPECT_FALSE(cookie->dashboard_url);  // a wrong type is ignored

  EXPECT_EQ(read_web_session(parse(R"({"cookie":{"name":"n","value":"v"},"dashboard_url":"https://c/d"})"))->dashboard_url,
            "https://c/d");
  // A wrong-typed enter_url, a null or incomplete cookie, an empty array and null all give no
  // session.
  for (const char* text : {R"({"enter_url":5})", R"({"cookie":null})", R"({"cookie":{"name":"n"}})", "[]", "null"})
    EXPECT_FALSE(read_web_session(parse(text))) << text;
}

TEST(AuthReaders, RetryAfterIsAPlainCountOfSeconds) {
  // A leading plus and surrounding blanks are accepted. A count past 2^64-1 overflows and is
  // refused, and so are a sign alone, a minus sign, a fraction, inner spaces, empty text and the
  // HTTP-date form.
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"30", 30},
      {"+7", 7},
      {"  12\t", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", {}},
      {"-5", {}},
      {"1.5", {}},
      {"1 2", {}},
      {"", {}},
      {"+", {}},
      {"Wed, 21 Oct 2015 07:28:00 GMT", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_retry_after(text), want) << text;
}

TEST(AuthReaders, JsonTextLimitsNestingAndCanRefuseRepeatedKeys) {
  // A depth of 64 nested arrays is accepted and 65 is refused. The refusal is also expected when
  // the brackets are never closed.
  EXPECT_TRUE(parse_json_text(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(parse_json_text(std::string(65, '[') + std::string(65, ']')));
  EXPECT_FALSE(parse_json_text(std::string(100000, '[')));
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json_text("[\"" + std::string(100, '[') + "\\\"[\"]"));
  // By default a repeated key keeps its last value.
  EXPECT_EQ((*parse_json_text(R"({"a":1,"a":2})"))["a"], 2);
  // In Unreadable mode a repeated key refuses the text at any depth. The same key in two separate
  // objects is not a repeat.
  EXPECT_FALSE(parse_json_text(R"({"a":1,"a":2})", RepeatedKeys::Unreadable));
  EXPECT_FALSE(parse_json_text(R"({"o":{"a":1,"a":2}})", RepeatedKeys::Unreadable));
  EXPECT_TRUE(parse_json_text(R"([{"a":1},{"a":2}])", RepeatedKeys::Unreadable));
  // Text after the first value is refused, as is a 0xff byte inside a string, which is never valid
  // UTF-8.
  EXPECT_FALSE(parse_json_text("{} x"));
  EXPECT_FALSE(parse_json_text("\"\xff\""));
}

TEST(AuthView, JsonFormOfEveryPhase) {
  // Every phase writes its phase name. signed_out always carries message, as null when none is
  // given. waiting adds display_code, verification_uri and expires_in in that order.
  const std::pair<ShellView, const char*> cases[] = {
      {ShellView::loading(), R"({"phase":"loading"})"},
      {ShellView::offline(), R"({"phase":"offline"})"},
      {ShellView::signed_out(), R"({"phase":"signed_out","message":null})"},
      {ShellView::signed_out("登录已过期，请重新登录"), R"({"phase":"signed_out","message":"登录已过期，请重新登录"})"},
      {ShellView::starting(), R"({"phase":"starting"})"},
      {ShellView::waiting("K7QX2P", "https://c/device?code=K7QX2P", 600),
       R"({"phase":"waiting","display_code":"K7QX2P","verification_uri":"https://c/device?code=K7QX2P","expires_in":600})"},
      {ShellView::cancelled("核对码多次输错，这次登录已取消"), R"({"phase":"cancelled","message":"核对码多次输错，这次登录已取消"})"},
      {ShellView::finishing(), R"({"phase":"finishing"})"},
      {ShellView::signed_in(), R"({"phase":"signed_in"})"},
  };
  // The dumped text is compared, so key order and spacing matter, and non-ASCII messages are
  // expected to come out unescaped.
  for (const auto& [view, want] : cases) EXPECT_EQ(shell_view_json(view).dump(), want);
}

}  // namespace
}  // namespace qlm::auth
