#include "app/framework_commands.h"

#include "net/url.h"

namespace qlm {

bool url_in_maker_scope(const std::string& text, const std::string& maker_domain, std::string* serialised) {
  auto url = Url::parse(text);
  if (!url || url->scheme() != "https") return false;
  if (!url->username().empty() || url->password()) return false;
  if (!url->has_host()) return false;
  const std::string& host = url->host();
  const std::string suffix = "." + maker_domain;
  if (host != maker_domain &&
      !(host.size() > suffix.size() && host.compare(host.size() - suffix.size(), suffix.size(), suffix) == 0))
    return false;
  if (serialised) *serialised = url->str();
  return true;
}

std::vector<Command> framework_commands(platform::Platform& platform, const std::string& maker_domain) {
  // The page's own events: the local control panel and the sign-in page.
  const std::vector<Grant> events = {kLocalWindowGrant, kSignInPageGrant};
  return {
      {.name = "plugin:event|listen", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:event|unlisten", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:event|emit", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:event|emit_to", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:window|start_dragging", .runs = Runs::Framework, .grants = {kLocalWindowGrant}},
      {.name = "plugin:process|restart", .runs = Runs::Framework, .grants = {kLocalWindowGrant}},
      // Opens links of the maker's own sites in the browser, nothing else.
      {.name = "plugin:opener|open_url",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body =
           [&platform, maker_domain](const Call& c) {
             const auto url = c.args.optional_value("url");
             const std::string text = url && url->is_string() ? url->get<std::string>() : std::string();
             // What opens is the parsed URL re-serialised, never the page's raw text.
             std::string target;
             if (!url_in_maker_scope(text, maker_domain, &target)) {
               c.respond(platform::IpcAnswer::failure("url " + text + " is not allowed by the opener's scope"));
             } else if (platform.open_url(target)) {
               c.respond(platform::IpcAnswer::success(nullptr));
             } else {
               c.respond(platform::IpcAnswer::failure("failed to open " + text));
             }
           }},
  };
}

}  // namespace qlm
