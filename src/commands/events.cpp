/*
 * Decides whether a page may send an event of a given name. It checks the length, then each byte
 * against the framework's characters, then the application's own names and their schemes.
 */
#include "commands/events.h"

namespace qlm::events {

namespace {

bool framework_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
         c == ':' || c == '_';
}

// "shell://" of "shell://view"; nothing for a name without a scheme.
std::string_view scheme_of(std::string_view name) {
  const size_t end = name.find("://");
  return end == std::string_view::npos ? std::string_view() : name.substr(0, end + 3);
}

}  // namespace

std::optional<std::string> page_event_refusal(std::string_view name) {
  if (name.empty()) return "event name is empty";
  if (name.size() > kMaxPageEventName)
    return "event name is longer than " + std::to_string(kMaxPageEventName) + " characters";
  // Checked byte by byte, so any non-ASCII byte is refused.
  for (char c : name)
    if (!framework_character(c))
      return "event name must include only alphanumeric characters, `-`, `/`, `:` and `_`";
  for (std::string_view app : kAppEvents) {
    const std::string_view scheme = scheme_of(app);
    if (name == app || (!scheme.empty() && name.starts_with(scheme)))
      return "event `" + std::string(name) + "` is the application's own: pages may not send it";
  }
  return std::nullopt;
}

}  // namespace qlm::events
