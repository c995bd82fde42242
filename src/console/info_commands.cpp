/*
 * Builds the console's information commands: desktop_info assembles the application, device and
 * core view from InfoSources at each call, open_external sends an allow-listed https URL to the
 * browser, and set_badge clamps and shows the launcher count. The JSON helpers read a cached core
 * status field by field, putting null, zero or false in place of any missing or wrongly typed
 * field, so a malformed status still gives an answer with every key.
 */
#include "console/info_commands.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "console/allow_list.h"
#include "console/external_opens.h"
#include "net/url.h"

namespace qlm::console {

namespace {

using platform::Json;

Json text_or_null(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? *it : Json(nullptr);
}

size_t array_size(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_array() ? it->size() : 0;
}

// A non-negative whole number (3 and 3.0 alike), else 0.
uint64_t whole_count(const Json& obj, const char* key) {
  // Examples: 3 and 3.0 give 3; -4 gives 0 through the clamp; 2.5, NaN, negative floats and floats
  // above the bound give 0.
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer()) return std::max<int64_t>(it->get<int64_t>(), 0);
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (std::isfinite(d) && d >= 0 && d == std::floor(d) && d <= 9007199254740992.0) return static_cast<uint64_t>(d);
  }
  return 0;
}

// Any string other than the three listed states counts as paired; a null or non-string state
// counts as unpaired.
bool paired_state(const Json& state) {
  if (!state.is_string()) return false;
  const auto& s = state.get_ref<const std::string&>();
  return s != "pairing" && s != "revoked" && s != "unpaired";
}

}  // namespace

Json local_state(bool core_ready, const std::optional<Json>& status) {
  // Without a ready core or a cached status every field has its empty value, so the answer keeps
  // the same keys either way.
  if (!core_ready || !status) {
    return Json{{"ready", false},           {"state", nullptr},     {"state_label", nullptr}, {"paired", false},
                {"device_name", nullptr},   {"waiting_for_you", 0}, {"attention", 0},         {"inflight", 0}};
  }
  // A status that is no object has none of the fields.
  static const Json kEmpty = Json::object();
  // A static empty object lets the lookups below run on a non-object status without copying it.
  const Json& st = status->is_object() ? *status : kEmpty;
  const Json state = text_or_null(st, "state");
  Json device_name = nullptr;
  if (auto d = st.find("device"); d != st.end() && d->is_object()) device_name = text_or_null(*d, "name");
  return Json{{"ready", true},
              {"state", state},
              {"state_label", text_or_null(st, "state_label")},
              {"paired", paired_state(state)},
              {"device_name", device_name},
              {"waiting_for_you", array_size(st, "waiting_for_you")},
              {"attention", array_size(st, "attention")},
              {"inflight", whole_count(st, "inflight")}};
}

Json desktop_info(const InfoSources& sources) {
  // An unset source function counts as not ready, no status or a default device; the version is
  // sent under two keys.
  const bool ready = sources.core_ready && sources.core_ready();
  const auto status = sources.cached_status ? sources.cached_status() : std::nullopt;
  const platform::DeviceInfo device = sources.device ? sources.device() : platform::DeviceInfo{};
  Json commands = Json::array();
  for (const char* name : kConsoleCommandNames) commands.push_back(name);
  return Json{{"bridge_version", 1},
              {"commands", std::move(commands)},
              {"features", Json::array({"notify_open"})},
              {"app_version", sources.app_version},
              {"version", sources.app_version},
              {"os", device.os},
              {"os_version", device.os_version},
              {"hostname", device.hostname},
              {"arch", device.arch},
              {"local", local_state(ready, status)}};
}

uint32_t clamp_badge(int64_t count) { return static_cast<uint32_t>(std::clamp<int64_t>(count, 0, 9999)); }

std::vector<Command> info_commands(InfoDeps deps) {
  // The three bodies share one heap copy of the dependencies; platform stays a reference, so the
  // Platform must outlive these commands.
  auto d = std::make_shared<InfoDeps>(std::move(deps));
  return {
      {.name = "desktop_info",
       .runs = Runs::Inline,
       .grants = {kConsoleGrant},
       .check = Check::ConsoleCaller,
       .body = [d](const Call& c) { c.respond(platform::IpcAnswer::success(desktop_info(d->sources))); }},
      {.name = "open_external",
       .runs = Runs::Inline,
       .grants = {kConsoleGrant},
       .check = Check::ConsoleCaller,
       .args = {{"url", Arg::Text}},
       .body =
           [d](const Call& c) {
             // What opens is the parsed URL serialised again, never the page's text.
             auto url = Url::parse(c.args.text("url"));
             // The answer is whether the URL was handed on: false for text that does not parse or
             // a host outside the allow-list.
             const bool open = url && is_allowed_https_url(*url, d->product_domain);
             if (open) open_in_browser(d->platform, url->str());
             c.respond(platform::IpcAnswer::success(open));
           }},
      {.name = "set_badge",
       .runs = Runs::Inline,
       .grants = {kConsoleGrant},
       .check = Check::ConsoleCaller,
       .args = {{"count", Arg::Integer}},
       .body =
           [d](const Call& c) {
             const uint32_t count = clamp_badge(c.args.integer("count"));
             // The count is applied only while window "main" exists; the caller gets null in both
             // cases.
             if (d->platform.get_window("main")) d->platform.set_badge_count(count);
             c.respond(platform::IpcAnswer::success(nullptr));
           }},
  };
}

}  // namespace qlm::console
