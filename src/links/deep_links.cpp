/*
 * Turns links of the application's own scheme into actions. deep_links_in and without_deep_links
 * sort launch arguments. Links of later launches arrive as a list or as a JSON event, pass through
 * handle_link_list, which takes the whole list or none of it, and go on to spawn_deep_links.
 * There, read_deep_link reads each link into one of three variants, and handle_deep_link hands it
 * to the matching callback of DeepLinkTargets.
 */
#include "links/deep_links.h"

#include <algorithm>
#include <cctype>

#include "base/thread.h"
#include "console/routes.h"
#include "net/form.h"
#include "net/json.h"
#include "net/url.h"

namespace qlm::links {

namespace {

// The escaped form of a list of kMaxLinks links of kMaxLinkBytes each stays
// well below this.
constexpr size_t kMaxPayloadBytes = 1 << 20;
constexpr size_t kMaxCallbackToken = 512;

bool starts_with_scheme(const std::string& arg, const std::string& scheme) {
  // The scheme must be followed directly by ":", so "quillmarshx:" and a bare "quillmarsh" both
  // fail; the letters are compared without case, so "QuillMarsh:open" matches.
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(arg[i])) != std::tolower(static_cast<unsigned char>(scheme[i])))
      return false;
  return true;
}

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_callback_token(const std::string& s) {
  // Only letters, digits and -_.~, at most 512 bytes, so a state or code holds no separators or
  // spaces.
  if (s.empty() || s.size() > kMaxCallbackToken) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; });
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::optional<std::string> query_value(const Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  return form_value(*url.query(), name);
}

std::optional<DeepLink> read_callback(const Url& url) {
  auto state = query_value(url, "state");
  // A missing or malformed state rejects the link before error or code are looked at.
  if (!state || !is_callback_token(*state)) return std::nullopt;
  // The browser's refusal counts whatever it says, and wins over a code.
  if (query_value(url, "error")) return auth::AuthCallback::refused(std::move(*state));
  auto code = query_value(url, "code");
  if (!code || !is_callback_token(*code)) return std::nullopt;
  return auth::AuthCallback::with_code(std::move(*state), std::move(*code));
}

}  // namespace

std::optional<DeepLink> read_deep_link(std::string_view link) {
  if (link.size() > kMaxLinkBytes) return std::nullopt;
  auto url = Url::parse(link);
  // A link without a host, such as "quillmarsh:open", is not read.
  if (!url || url->scheme() != kScheme || !url->has_host()) return std::nullopt;
  // Hosts of this scheme are opaque: "AUTH" is not "auth".
  const std::string& host = url->host();
  // Trailing slashes are dropped, so "/callback/" still matches and "open/" counts as an empty
  // path.
  const std::string_view path = trim_trailing_slashes(url->path());
  if (host == "auth" && path == "/callback") return read_callback(*url);
  if (host == "open" && path.empty()) {
    auto path_value = query_value(*url, "path");
    if (!path_value) return std::nullopt;
    auto route = console::sanitize_route(*path_value);
    if (!route) return std::nullopt;
    return OpenConsole{std::move(*route)};
  }
  if (host == "accounts") {
    // The id as the parser gives it, escapes and all.
    std::string_view id = path;
    while (!id.empty() && id.front() == '/') id.remove_prefix(1);
    // Leading slashes are stripped first, so "accounts//x" gives "x"; the route check then decides
    // whether that id may form a route.
    if (!console::is_route_id(id)) return std::nullopt;
    return ShowLocal{"/accounts/" + std::string(id)};
  }
  return std::nullopt;
}

void handle_deep_link(const DeepLinkTargets& targets, std::string_view link) {
  auto read = read_deep_link(link);
  if (!read) return;
  // A target that was left empty turns its kind of link into a no-op.
  if (auto* callback = std::get_if<auth::AuthCallback>(&*read)) {
    if (targets.deliver_auth_callback) targets.deliver_auth_callback(std::move(*callback));
  } else if (auto* open = std::get_if<OpenConsole>(&*read)) {
    if (targets.navigate_console) targets.navigate_console(open->route);
  } else if (auto* local = std::get_if<ShowLocal>(&*read)) {
    if (targets.show_local) targets.show_local(local->route);
  }
}

void spawn_deep_links(const DeepLinkTargets& targets, std::vector<std::string> links) {
  if (links.empty()) return;
  // A list that is too long is cut to its first kMaxLinks here, whereas handle_link_list drops
  // such a list whole.
  if (links.size() > kMaxLinks) links.resize(kMaxLinks);
  // targets and links are captured by value, so the callbacks and texts stay alive for as long as
  // the work runs.
  run_off_main_thread("deep-link", [targets, links = std::move(links)] {
    for (const auto& link : links) handle_deep_link(targets, link);
  });
}

void handle_link_list(const DeepLinkTargets& targets, const std::vector<std::string>& links) {
  if (links.size() > kMaxLinks) return;
  std::vector<std::string> parsed;
  for (const auto& text : links) {
    // A link that is too long or does not parse drops the whole list, including the links already
    // parsed.
    auto url = text.size() <= kMaxLinkBytes ? Url::parse(text) : std::nullopt;
    if (!url) return;
    parsed.push_back(url->str());
  }
  spawn_deep_links(targets, std::move(parsed));
}

void on_deep_link_event(const DeepLinkTargets& targets, std::string_view payload) {
  // The byte cap is checked before parsing, and any element that is not a string drops every link.
  if (payload.size() > kMaxPayloadBytes) return;
  const auto array = net::parse_json(payload);
  if (!array.is_array() || array.size() > kMaxLinks) return;
  std::vector<std::string> links;
  for (const auto& element : array) {
    if (!element.is_string()) return;
    links.push_back(element.get<std::string>());
  }
  handle_link_list(targets, links);
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> out;
  // With an empty scheme, every argument starting with ":" would count as a link, so it yields
  // none.
  if (scheme.empty()) return out;
  for (const auto& arg : args)
    if (starts_with_scheme(arg, scheme)) out.push_back(arg);
  return out;
}

std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  // A scheme listed twice gives its links twice.
  for (const auto& scheme : schemes)
    for (auto& link : deep_links_in(args, scheme)) out.push_back(std::move(link));
  return out;
}

std::vector<std::string> without_deep_links(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes) {
  std::vector<std::string> out;
  // Empty schemes are ignored here too, so an argument is kept unless a nonempty scheme claims it.
  for (const auto& arg : args)
    if (std::none_of(schemes.begin(), schemes.end(),
                     [&arg](const std::string& s) { return !s.empty() && starts_with_scheme(arg, s); }))
      out.push_back(arg);
  return out;
}

}  // namespace qlm::links
