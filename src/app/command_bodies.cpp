#include "app/command_bodies.h"

#include "app/app_state.h"
#include "app/commands.h"
#include "core/supervisor.h"

namespace qlm {

AppState& state_arg(App& app, const std::string& command) {
  auto state = try_app_state(app);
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
  return b;
}

}  // namespace qlm
