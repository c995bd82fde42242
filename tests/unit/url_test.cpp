#include <gtest/gtest.h>

#include "net/url.h"

namespace qlm {
namespace {

TEST(UrlParse, NormalisesTheWayBrowsersDo) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"HTTPS://App.Example.COM", "https://app.example.com/"},
      {"https://app.example.com:443/a/./b/../c?x=1#f", "https://app.example.com/a/c?x=1#f"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/"},
      {"http://h:80/", "http://h/"},
      {"qlm://localhost/index.html#/logs", "qlm://localhost/index.html#/logs"},
      {"QLM://LocalHost/x", "qlm://LocalHost/x"},  // host case kept outside special schemes
      {"about:blank", "about:blank"},
      {"mailto:a@b.c", "mailto:a@b.c"},
      {"blob:https://app.example.com/1234", "blob:https://app.example.com/1234"},
      {"  https://h/\tp  ", "https://h/p"},
      {"https://user:pw@h/", "https://user:pw@h/"},
      {"https:h/x", "https://h/x"},
      {"http://[::1]:3000/", "http://[::1]:3000/"},
  };
  for (auto& c : cases) {
    auto u = Url::parse(c.in);
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->str(), c.out) << c.in;
  }
  for (const char* bad : {"", "no scheme", "1http://x", "https://", "http://h:99999/", "http://h:x/",
                          "http://a b/", "https://[::1/"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

// Hosts where a naive parser and the browser engine part ways; each must
// come out as the engine sees it (nullptr: the engine refuses the URL).
TEST(UrlParse, HostileHostsAreReadAsTheEngineReadsThem) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"http://ho%2Fst/", nullptr},
      {"https://evil.com%40x.quillmarsh.com/", nullptr},
      {"http://%30%78%63%30%2e%30%32%35%30.01", "192.168.0.1"},
      {"http://0xffffffff", "255.255.255.255"},
      {"http://0xffffffff1", nullptr},
      {"http://256", "0.0.1.0"},
      {"http://4294967296", nullptr},
      {"http://0300.0250.0.01", "192.168.0.1"},
      {"http://1.2.3.08", nullptr},
      {"http://foo.09", nullptr},
      {"http://[google.com]", nullptr},
      {"http://[1:0::]", "[1::]"},
      {"http://[0:0:0:0:0:ffff:7F00:1]/", "[::ffff:7f00:1]"},
      {"https://faß.ExAmPlE/", "xn--fa-hia.example"},
      {"https://ｅｖｉｌ。com/", "evil.com"},
      {"https://xn--/", nullptr},
      {"http://a.b.c.xn--pokxncvks", nullptr},
      {"https://evil.com\\@quillmarsh.com/", "evil.com"},
      {"https://quillmarsh.com@evil.com/", "evil.com"},
      {"https:\\\\evil.com", "evil.com"},
      {"  https://ev\til\n.com\r/  ", "evil.com"},
  };
  for (const auto& c : cases) {
    auto u = Url::parse(c.in);
    if (!c.host) {
      EXPECT_FALSE(u) << c.in << " parsed as " << u->str();
      continue;
    }
    ASSERT_TRUE(u) << c.in;
    EXPECT_EQ(u->host(), c.host) << c.in;
    // What we hand on parses back to the same URL.
    auto again = Url::parse(u->str());
    ASSERT_TRUE(again) << u->str();
    EXPECT_EQ(again->str(), u->str());
  }
}

TEST(UrlParse, PartsOfAUrl) {
  auto u = Url::parse("https://me:secret@Example.com:8443/p?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_EQ(u->username(), "me");
  EXPECT_EQ(u->password(), std::optional<std::string>("secret"));
  EXPECT_EQ(u->host(), "example.com");
  EXPECT_EQ(u->port(), std::optional<uint16_t>(8443));
  EXPECT_EQ(u->path(), "/p");
  EXPECT_EQ(u->origin_root().str(), "https://example.com:8443/");
  EXPECT_EQ(u->origin(), "https://example.com:8443");
  EXPECT_EQ(Url::parse("https://App.example.com:443/x")->origin(), "https://app.example.com");
  auto blank = Url::parse("about:blank");
  EXPECT_TRUE(blank->opaque());
  EXPECT_EQ(blank->path(), "blank");
}

TEST(SameOrigin, SchemeHostAndEffectivePort) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"https://app.example.com/x", "https://app.example.com:443/y?z", true},
      {"https://APP.example.com", "https://app.example.com", true},
      {"http://app.example.com", "https://app.example.com", false},
      {"https://app.example.com", "https://app.example.com:8443", false},
      {"https://a.app.example.com", "https://app.example.com", false},
      {"qlm://localhost/index.html", "qlm://localhost/shell.html", true},
      {"qlm://localhost:1/", "qlm://localhost/", false},
      {"about:blank", "about:srcdoc", true},  // no host, no known port on both sides
      {"ws://h/", "http://h/", false},
  };
  for (auto& c : cases) {
    auto a = Url::parse(c.a), b = Url::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(UrlJoin, RoutesAgainstTheConsoleBase) {
  auto base = *Url::parse("https://app.example.com/");
  EXPECT_EQ(base.join("tasks/abc?x=1")->str(), "https://app.example.com/tasks/abc?x=1");
  EXPECT_EQ(base.join("/tasks")->str(), "https://app.example.com/tasks");
  EXPECT_EQ(base.join("//evil.example.net/x")->str(), "https://evil.example.net/x");
  EXPECT_EQ(base.join("../../a")->str(), "https://app.example.com/a");
  EXPECT_EQ(Url::parse("https://h/a/b")->join("c")->str(), "https://h/a/c");
  EXPECT_EQ(base.join("https://other.example/")->str(), "https://other.example/");
}

// Route joining must never stay on the console's host where a browser
// leaves it: backslashes count as slashes in special URLs.
TEST(UrlJoin, ReferencesThatLeaveTheHost) {
  auto base = *Url::parse("https://app.example.com/tasks/");
  struct Case {
    const char* ref;
    const char* out;
  } cases[] = {
      {"/\\evil.com/x", "https://evil.com/x"},
      {"\\\\evil.com\\x", "https://evil.com/x"},
      {"\\/evil.com", "https://evil.com/"},
      {"///evil.com", "https://evil.com/"},
      {"https:evil.com", "https://app.example.com/tasks/evil.com"},
      {"/%5Cevil.com", "https://app.example.com/%5Cevil.com"},
      {"..\\..\\x", "https://app.example.com/x"},
      {"\t/\n/evil.com", "https://evil.com/"},
  };
  for (const auto& c : cases) {
    auto u = base.join(c.ref);
    ASSERT_TRUE(u) << c.ref;
    EXPECT_EQ(u->str(), c.out) << c.ref;
  }
  EXPECT_FALSE(Url::parse("about:blank")->join("x"));
  EXPECT_EQ(Url::parse("about:blank")->join("#top")->str(), "about:blank#top");
}

}  // namespace
}  // namespace qlm
