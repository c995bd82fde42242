#include "app/framework_commands.h"

#include <optional>
#include <string_view>

#include "commands/events.h"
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

namespace {

// The text of a required argument that may not be empty.
std::optional<std::string> nonempty_text(const Call& c, const char* key, std::string_view command) {
  std::string text = c.args.text(key);
  if (!text.empty()) return text;
  c.respond(platform::IpcAnswer::failure("invalid args `" + std::string(key) + "` for command `" +
                                         std::string(command) + "`: empty"));
  return std::nullopt;
}

// A page's event, to the listening pages of the windows labelled `target`,
// or of every window when there is none. The application's own events are
// refused: a page passing for the native side could, say, show the other
// window a sign-in code of its choosing.
void emit_from_page(platform::Platform& platform, const Call& c, std::string_view command,
                    const std::string& target = "") {
  const auto event = nonempty_text(c, "event", command);
  if (!event) return;
  if (auto refusal = events::page_event_refusal(*event)) {
    c.respond(platform::IpcAnswer::failure(*refusal));
    return;
  }
  platform.emit(*event, c.args.optional_value("payload").value_or(nullptr), target);
  c.respond(platform::IpcAnswer::success(nullptr));
}

}  // namespace

std::vector<Command> framework_commands(platform::Platform& platform, const std::string& maker_domain,
                                        std::function<void()> restart) {
  // The page's own events: the local control panel and the sign-in page.
  const std::vector<Grant> events = {kLocalWindowGrant, kSignInPageGrant};
  return {
      {.name = "plugin:event|listen", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:event|unlisten", .runs = Runs::Framework, .grants = events},
      {.name = "plugin:event|emit",
       .runs = Runs::Inline,
       .grants = events,
       .args = {{"event", Arg::Text}, {"payload", Arg::OptionalValue}},
       .body = [&platform](const Call& c) { emit_from_page(platform, c, "plugin:event|emit"); }},
      {.name = "plugin:event|emit_to",
       .runs = Runs::Inline,
       .grants = events,
       .args = {{"target", Arg::Text}, {"event", Arg::Text}, {"payload", Arg::OptionalValue}},
       .body =
           [&platform](const Call& c) {
             // An empty label would mean every window.
             const auto target = nonempty_text(c, "target", "plugin:event|emit_to");
             if (target) emit_from_page(platform, c, "plugin:event|emit_to", *target);
           }},
      {.name = "plugin:window|start_dragging", .runs = Runs::Framework, .grants = {kLocalWindowGrant}},
      // Through the loop's Exit, as an installed update restarts. Without
      // the executable's path the run would only end, so it is refused.
      {.name = "plugin:process|restart",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body =
           [restart = std::move(restart)](const Call& c) {
             if (!restart) {
               c.respond(platform::IpcAnswer::failure("cannot restart: this executable's path is unknown"));
               return;
             }
             c.respond(platform::IpcAnswer::success(nullptr));
             restart();
           }},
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
