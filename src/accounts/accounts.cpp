#include "accounts/accounts.h"

#include "core/console_request.h"

namespace qlm {

namespace accounts {

std::optional<std::string> normalize_account_id(std::string_view id) {
  static const size_t lengths[] = {8, 4, 4, 4, 12};
  size_t piece = 0, run = 0;
  for (char c : id) {
    if (c == '-') {
      if (piece >= 4 || run != lengths[piece]) return std::nullopt;
      ++piece;
      run = 0;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    ++run;
  }
  if (piece != 4 || run != lengths[4]) return std::nullopt;
  std::string lower(id);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace accounts

namespace {
std::string account_path(const std::string& id, const char* tail) { return "/v1/accounts/" + id + tail; }
}  // namespace

platform::IpcAnswer account_login(App& app, const Caller& caller, const std::string& account_id,
                                  std::optional<bool> rebind) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  auto id = accounts::normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  return core::console_core_request(app, "POST", account_path(*id, "/login"),
                                    nlohmann::ordered_json{{"rebind", rebind.value_or(false)}}, std::chrono::seconds(30));
}

platform::IpcAnswer account_login_status(App& app, const Caller& caller, const std::string& account_id) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  auto id = accounts::normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  return core::console_core_request(app, "GET", account_path(*id, "/login-status"), std::nullopt,
                                    std::chrono::seconds(5));
}

platform::IpcAnswer account_login_cancel(App& app, const Caller& caller, const std::string& account_id) {
  if (auto refused = core::require_console_caller(app, caller)) return *refused;
  auto id = accounts::normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  return core::console_core_request(app, "POST", account_path(*id, "/login/cancel"), nlohmann::ordered_json::object(),
                                    std::chrono::seconds(10));
}

}  // namespace qlm
