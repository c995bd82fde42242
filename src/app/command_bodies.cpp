/*
 * Builds the name-to-body map that the dispatcher joins with the command list. Each body reads its
 * arguments through CommandArgs, whose errors end the call, and forwards them to the core,
 * reference-fetch or account helpers. Bodies that need AppState get it through state_arg, which
 * throws StateMissing when it is not registered yet.
 */
#include "app/command_bodies.h"

#include "app/app_state.h"
#include "app/commands.h"
#include "accounts/accounts.h"
#include "app/core_commands.h"
#include "core/supervisor.h"
#include "reference/reference.h"

namespace qlm {

AppState& state_arg(App& app, const std::string& command) {
  auto state = try_app_state(app);
  // Thrown, not returned: the dispatcher's run_body catches it and answers the caller with this
  // text.
  if (!state) throw StateMissing{"state not managed for field `state` on command `" + command + "`"};
  return *state;
}

std::map<std::string, CommandBody> command_bodies() {
  std::map<std::string, CommandBody> b;
  using platform::IpcAnswer;

  b["core_state"] = [](App& app, const Caller&, const CommandArgs&) {
    auto& state = state_arg(app, "core_state");
    return IpcAnswer::success(core::core_status_json(core::core_snapshot(*state.core)));
  };
  b["core_call"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    // Called only for its check, so core_call is refused before any argument is read while
    // AppState is missing.
    state_arg(app, "core_call");
    // Read into locals first so that, when both keys are bad, the error always names "method"; the
    // order in which call arguments are evaluated is unspecified.
    auto method = a.text("method");
    auto path = a.text("path");
    return core_call(app, caller, method, path, a.optional_value("body"));
  };
  b["reference_fetch"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    return reference_fetch(app, caller, a.text("input"));
  };
  b["reference_fetch_status"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    return reference_fetch_status(app, caller, a.text("fetch_id"));
  };
  b["reference_fetch_cancel"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    return reference_fetch_cancel(app, caller, a.text("fetch_id"));
  };
  b["reference_fetch_image"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    auto fetch_id = a.text("fetch_id");
    return reference_fetch_image(app, caller, fetch_id, a.text("image_id"));
  };
  b["account_login"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    auto id = a.text("account_id");
    return account_login(app, caller, id, a.optional_boolean("rebind"));
  };
  b["account_login_status"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    return account_login_status(app, caller, a.text("account_id"));
  };
  b["account_login_cancel"] = [](App& app, const Caller& caller, const CommandArgs& a) {
    return account_login_cancel(app, caller, a.text("account_id"));
  };
  return b;
}

}  // namespace qlm
