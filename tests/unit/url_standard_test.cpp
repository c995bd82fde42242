// Runs every case of the web platform's URL test data (tests/data/
// urltestdata.json) through Url::parse and Url::join and compares each
// result with what the URL Standard, and so the browser engine, produces.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "net/url.h"

namespace qlm {
namespace {

using Json = nlohmann::json;

Json load_cases() {
  std::ifstream in(std::string(QLM_SOURCE_DIR) + "/tests/data/urltestdata.json");
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str());
}

// The fields the test data gives for a parsed URL, as the URL API shows them.
struct Parts {
  bool failure = true;
  std::string href, protocol, username, password, host, hostname, port, pathname, search, hash;
};

Parts parts_of(const std::optional<Url>& url) {
  Parts p;
  if (!url) return p;
  p.failure = false;
  p.href = url->str();
  p.protocol = url->scheme() + ":";
  p.username = url->username();
  p.password = url->password().value_or("");
  p.hostname = url->host();
  p.port = url->port() ? std::to_string(*url->port()) : "";
  p.host = p.hostname + (p.port.empty() ? "" : ":" + p.port);
  p.pathname = url->path();
  p.search = url->query() && !url->query()->empty() ? "?" + *url->query() : "";
  p.hash = url->fragment() && !url->fragment()->empty() ? "#" + *url->fragment() : "";
  return p;
}

Parts expected_parts(const Json& c) {
  Parts p;
  if (c.value("failure", false)) return p;
  p.failure = false;
  for (auto [field, member] : {std::pair{"href", &Parts::href}, {"protocol", &Parts::protocol},
                               {"username", &Parts::username}, {"password", &Parts::password},
                               {"host", &Parts::host}, {"hostname", &Parts::hostname}, {"port", &Parts::port},
                               {"pathname", &Parts::pathname}, {"search", &Parts::search}, {"hash", &Parts::hash}})
    p.*member = c.at(field).get<std::string>();
  return p;
}

std::optional<Url> run_case(const Json& c) {
  const std::string input = c.at("input").get<std::string>();
  if (c.at("base").is_null()) return Url::parse(input);
  auto base = Url::parse(c.at("base").get<std::string>());
  if (!base) return std::nullopt;
  return base->join(input);
}

// The scheme the case is about: the input's own, else its base's.
std::string scheme_of(const Json& c) {
  std::string input = c.at("input").get<std::string>();
  size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;
  std::string scheme;
  for (; i < input.size(); ++i) {
    char ch = input[i];
    if (ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.') {
      scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      continue;
    }
    if (ch == ':' && !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]))) return scheme;
    break;
  }
  if (c.at("base").is_null()) return "";
  return scheme_of(Json{{"input", c.at("base")}, {"base", nullptr}});
}

bool same(const Parts& a, const Parts& b) {
  return a.failure == b.failure &&
         (a.failure || (a.href == b.href && a.protocol == b.protocol && a.username == b.username &&
                        a.password == b.password && a.host == b.host && a.hostname == b.hostname &&
                        a.port == b.port && a.pathname == b.pathname && a.search == b.search && a.hash == b.hash));
}

bool same_failure_host_port(const Parts& a, const Parts& b) {
  return a.failure == b.failure && (a.failure || (a.hostname == b.hostname && a.port == b.port));
}

std::string describe(const Parts& p) { return p.failure ? std::string("failure") : p.href; }

TEST(UrlStandardData, EveryCaseAgreesWithTheStandard) {
  Json cases = load_cases();
  size_t total = 0, exact = 0, web_total = 0, web_agree = 0, web_exact = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    ++total;
    const Parts want = expected_parts(c);
    const Parts got = parts_of(run_case(c));
    const std::string scheme = scheme_of(c);
    const bool web = scheme == "http" || scheme == "https";
    const std::string label = c.at("input").dump() + " against " + c.at("base").dump();
    if (same(got, want)) ++exact;
    if (web) {
      ++web_total;
      if (same_failure_host_port(got, want)) ++web_agree;
      if (same(got, want)) ++web_exact;
    }
    if (!same(got, want))
      ADD_FAILURE() << label << ": got " << describe(got) << " (host " << got.host << ", path " << got.pathname
                    << "), the standard gives " << describe(want);
    // What a check hands on (the serialised URL) must read back the same.
    if (!got.failure) {
      EXPECT_EQ(parts_of(Url::parse(got.href)).href, got.href) << label;
    }
  }
  std::cout << "URL test data: " << exact << " of " << total << " cases agree exactly ("
            << (100.0 * exact / total) << " %); http/https: " << web_agree << " of " << web_total
            << " agree on failure, host and port, " << web_exact << " exactly\n";
  EXPECT_GT(total, 800u);  // the whole file was read
}

}  // namespace
}  // namespace qlm
