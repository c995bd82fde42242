// Deep links: links of the application's own scheme, from the browser at the
// end of a sign-in, from e-mails and from the console. They arrive with the
// launch that started the application and with every later launch.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "auth/flow.h"

namespace qlm::links {

inline constexpr const char* kScheme = "quillmarsh";

// Limits of what a launch may carry: longer links and larger lists are not
// read.
inline constexpr size_t kMaxLinkBytes = 8192;
inline constexpr size_t kMaxLinks = 64;

// A console route for window "main" ("quillmarsh://open?path=…"), one the
// route check allows.
struct OpenConsole {
  std::string route;
  bool operator==(const OpenConsole&) const = default;
};
// A route of window "local" ("quillmarsh://accounts/<id>").
struct ShowLocal {
  std::string route;
  bool operator==(const ShowLocal&) const = default;
};
using DeepLink = std::variant<auth::AuthCallback, OpenConsole, ShowLocal>;

// What a link asks for; nothing when it is not understood (another scheme,
// another host or path, a missing or malformed value).
std::optional<DeepLink> read_deep_link(std::string_view link);

// Where understood links lead; setup fills these in.
struct DeepLinkTargets {
  std::function<void(auth::AuthCallback)> deliver_auth_callback;
  std::function<void(const std::string& route)> navigate_console;
  std::function<void(const std::string& route)> show_local;
};

// Acts on one link; a link that is not understood is dropped without a word.
void handle_deep_link(const DeepLinkTargets& targets, std::string_view link);

// Handles `links` in order: on one thread "deep-link" when called on the main
// thread, else inline.
void spawn_deep_links(const DeepLinkTargets& targets, std::vector<std::string> links);

// A later launch's links. A list of more than kMaxLinks, or with one entry
// that is not a URL, is dropped whole; the rest goes to `spawn_deep_links` in
// the parser's form.
void handle_link_list(const DeepLinkTargets& targets, const std::vector<std::string>& links);

// The same links as the JSON text of an array of strings; a payload that is
// not such an array is dropped.
void on_deep_link_event(const DeepLinkTargets& targets, std::string_view payload);

// The arguments that are links of `scheme` ("quillmarsh:…", the scheme in any
// case), in order; every other argument is no deep link.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::string& scheme);
// The same for several schemes: the first's links, then the next's.
std::vector<std::string> deep_links_in(const std::vector<std::string>& args, const std::vector<std::string>& schemes);

// The arguments that are no link of `schemes`, in order: what a restart
// passes on, since the running version has acted on the links.
std::vector<std::string> without_deep_links(const std::vector<std::string>& args,
                                            const std::vector<std::string>& schemes);

}  // namespace qlm::links
