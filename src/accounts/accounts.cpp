/*
 * Turns the console's account-login page commands into core requests. Each body first checks the
 * account id and lower-cases it. A malformed id gets an invalid answer without contacting the
 * core. Otherwise the body sends one request under /v1/accounts/<id>/ with its own timeout and the
 * caller's cancel token. The command rows built at the end hold a reference to the supervisor, so
 * it must outlive them.
 */
#include "accounts/accounts.h"

#include "base/utf8.h"
#include "core/console_request.h"

namespace qlm::accounts {

std::optional<std::string> normalize_account_id(std::string_view id) {
  // Digit counts of the five dash-separated pieces: "0123abcd-0000-1111-2222-33334444aaaa" passes,
  // while a first piece of seven digits is refused at its dash.
  static const size_t lengths[] = {8, 4, 4, 4, 12};
  size_t piece = 0, run = 0;
  for (char c : id) {
    if (c == '-') {
      // A fifth dash (piece already 4) is refused before lengths[piece] is read, so the index
      // stays within the table.
      if (piece >= 4 || run != lengths[piece]) return std::nullopt;
      ++piece;
      run = 0;
      continue;
    }
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
    ++run;
  }
  // Empty input ends with piece 0 and is refused; the last piece has no dash after it, so its
  // length is checked here.
  if (piece != 4 || run != lengths[4]) return std::nullopt;
  return ascii_lower(id);
}

namespace {
std::string account_path(const std::string& id, const char* tail) { return "/v1/accounts/" + id + tail; }
}  // namespace

platform::IpcAnswer login(core::CoreSupervisor& core, const std::string& account_id, std::optional<bool> rebind,
                          const CancelToken& cancel) {
  auto id = normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  // An absent rebind is sent as false, so the request body always carries the key.
  return core::console_core_request(core, "POST", account_path(*id, "/login"),
                                    nlohmann::ordered_json{{"rebind", rebind.value_or(false)}},
                                    std::chrono::seconds(30), cancel);
}

platform::IpcAnswer login_status(core::CoreSupervisor& core, const std::string& account_id, const CancelToken& cancel) {
  auto id = normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  return core::console_core_request(core, "GET", account_path(*id, "/login-status"), std::nullopt,
                                    std::chrono::seconds(5), cancel);
}

platform::IpcAnswer login_cancel(core::CoreSupervisor& core, const std::string& account_id, const CancelToken& cancel) {
  auto id = normalize_account_id(account_id);
  if (!id) return core::invalid_answer();
  return core::console_core_request(core, "POST", account_path(*id, "/login/cancel"),
                                    nlohmann::ordered_json::object(), std::chrono::seconds(10), cancel);
}

std::vector<Command> commands(core::CoreSupervisor& core) {
  const auto row = core::console_core_command;
  return {
      row("account_login", {{"account_id", Arg::Text}, {"rebind", Arg::OptionalBool}},
          [&core](const Call& c) {
            c.respond(login(core, c.args.text("account_id"), c.args.optional_boolean("rebind"), c.cancel));
          }),
      row("account_login_status", {{"account_id", Arg::Text}},
          [&core](const Call& c) { c.respond(login_status(core, c.args.text("account_id"), c.cancel)); }),
      row("account_login_cancel", {{"account_id", Arg::Text}},
          [&core](const Call& c) { c.respond(login_cancel(core, c.args.text("account_id"), c.cancel)); }),
  };
}

}  // namespace qlm::accounts
