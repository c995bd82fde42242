/*
 * Checks texts against a fixed list of console paths before the application opens them:
 * is_console_route splits the path into segments and accepts known words, ids or subpages,
 * sanitize_route adds a limited query, and console_url joins the result onto the console base,
 * falling back to the base if the join leaves its origin.
 */
#include "console/routes.h"

#include <algorithm>
#include <array>
#include <vector>

namespace qlm::console {

namespace {

constexpr size_t kMaxIdLength = 64;
constexpr size_t kMaxQueryBytes = 256;

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool is_query(std::string_view q) {
  if (q.size() > kMaxQueryBytes) return false;
  return std::all_of(q.begin(), q.end(), [](char c) {
    return is_ascii_alnum(c) || c == '-' || c == '_' || c == '=' || c == '&' || c == '.' || c == '%';
  });
}

}  // namespace

bool is_route_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_'; });
}

bool is_console_route(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> segments;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    segments.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    // Example: "/a/b/c/d" is refused here once a third segment is pushed with text still left;
    // "/a/b/c" ends the loop with three and is refused below.
    if (segments.size() > 2) return false;
  }
  // Empty segments catch "/", "//tasks" and a trailing slash such as "/tasks/".
  if (std::any_of(segments.begin(), segments.end(), [](std::string_view s) { return s.empty(); })) return false;
  const std::string_view first = segments[0];
  if (segments.size() == 1)
    return one_of(first, {"dashboard", "tasks", "review", "imports", "contents", "calendar", "accounts", "settings"});
  if (segments.size() != 2) return false;
  const std::string_view second = segments[1];
  if (first == "tasks") return is_route_id(second);
  if (first == "contents") return second == "new" || is_route_id(second);
  if (first == "settings") return one_of(second, {"logs", "usage", "desktop", "platforms", "sensitive-words"});
  return false;
}

std::optional<std::string> sanitize_route(std::string_view text) {
  const size_t mark = text.find('?');
  const std::string_view path = text.substr(0, mark);
  if (!is_console_route(path)) return std::nullopt;
  // Without a "?" the text is the path itself; "/tasks?" becomes "/tasks", and "/tasks?a=1" is
  // kept only if the query passes is_query.
  if (mark == std::string_view::npos) return std::string(text);
  const std::string_view query = text.substr(mark + 1);
  if (query.empty()) return std::string(path);
  if (!is_query(query)) return std::nullopt;
  return std::string(path) + "?" + std::string(query);
}

Url console_url(const Url& base, std::string_view route) {
  while (!route.empty() && route.front() == '/') route.remove_prefix(1);
  auto joined = base.join(route);
  // Whatever the route says, the answer stays on the console.
  if (!joined || !same_origin(*joined, base)) return base;
  return *joined;
}

}  // namespace qlm::console
