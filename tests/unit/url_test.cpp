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

}  // namespace
}  // namespace qlm
