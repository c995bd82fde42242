#include "console/scripts.h"

#include <string_view>

#include <nlohmann/json.hpp>

#include "qlm_console_watchdog_js.h"
#include "qlm_notification_open_js.h"

namespace qlm::console {

namespace {

// `text` with every `placeholder` replaced by `value`.
std::string replace_all(std::string text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

// A JSON value in ASCII (so no line separator can end a script line); an
// empty string when the text is not valid UTF-8.
std::string ascii_json(const nlohmann::json& value) {
  try {
    return value.dump(-1, ' ', true);
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

}  // namespace

std::string console_watchdog_script(const std::string& console_origin) {
  return replace_all(kConsoleWatchdogJs, "\"__CONSOLE_ORIGIN__\"", ascii_json(console_origin));
}

std::string notification_open_script(const std::optional<std::string>& route) {
  std::string script = replace_all(kNotificationOpenJs, "__QLM_EVENT_NAME__", ascii_json(kNotificationOpenEvent));
  return replace_all(std::move(script), "__QLM_ROUTE__", route ? ascii_json(*route) : std::string("null"));
}

}  // namespace qlm::console
