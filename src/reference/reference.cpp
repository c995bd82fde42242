#include "reference/reference.h"

#include "app/app_state.h"
#include "core/console_request.h"
#include "core/supervisor.h"
#include "base/utf8.h"

namespace qlm {

namespace reference {

bool valid_input(std::string_view input) {
  if (trim_unicode_ws(input).empty()) return false;
  return count_scalars(input) <= 5000;
}

bool valid_fetch_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool valid_image_id(std::string_view id) {
  if (id.empty() || id.size() > 3 || id.front() == '0') return false;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace reference

namespace {
const std::string kFetchPath = "/v1/reference/fetch";
}

platform::IpcAnswer reference_fetch(App& app, const Caller& caller, const std::string& input) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  if (!reference::valid_input(input)) return core::invalid_answer();
  return core::console_core_request(app, "POST", kFetchPath, nlohmann::ordered_json{{"input", input}},
                                    std::chrono::seconds(10));
}

platform::IpcAnswer reference_fetch_status(App& app, const Caller& caller, const std::string& fetch_id) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  if (!reference::valid_fetch_id(fetch_id)) return core::invalid_answer();
  return core::console_core_request(app, "GET", kFetchPath + "/" + fetch_id, std::nullopt, std::chrono::seconds(5));
}

platform::IpcAnswer reference_fetch_image(App& app, const Caller& caller, const std::string& fetch_id,
                                          const std::string& image_id) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  if (!reference::valid_fetch_id(fetch_id) || !reference::valid_image_id(image_id)) return core::invalid_answer();
  auto sup = app_state(app).core;
  auto result = core::fetch_reference_image(*sup, kFetchPath + "/" + fetch_id + "/images/" + image_id);
  if (auto* err = std::get_if<core::CoreError>(&result)) {
    return platform::IpcAnswer::failure(core::map_core_error(*err));
  }
  return platform::IpcAnswer::bytes(std::get<std::vector<uint8_t>>(std::move(result)));
}

platform::IpcAnswer reference_fetch_cancel(App& app, const Caller& caller, const std::string& fetch_id) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  if (!reference::valid_fetch_id(fetch_id)) return core::invalid_answer();
  return core::console_core_request(app, "DELETE", kFetchPath + "/" + fetch_id, std::nullopt,
                                    std::chrono::seconds(20));
}

}  // namespace qlm
