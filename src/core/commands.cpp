/*
 * Offers window "local" two core commands: core_call forwards a method, path and optional body to
 * the core as a cancellable task, and core_state answers inline with the supervisor's current
 * snapshot.
 */
#include "core/commands.h"

#include "core/core_call.h"
#include "core/http_client.h"
#include "core/supervisor.h"

namespace qlm::core {

std::vector<Command> commands(CoreSupervisor& sup) {
  // core_state sets no check, so only its grant limits who may call it; core_call's refusal reuses
  // the bad-response error shape.
  return {
      {.name = "core_call",
       .runs = Runs::Task,
       .grants = {kLocalWindowGrant},
       .check = Check::LocalWindow,
       .refusal = core_error_json(CoreError::bad_response()),
       .args = {{"method", Arg::Text}, {"path", Arg::Text}, {"body", Arg::OptionalValue}},
       .body =
           [&sup](const Call& c) {
             c.respond(core_call(sup, c.args.text("method"), c.args.text("path"), c.args.optional_value("body"),
                                 c.cancel));
           }},
      {.name = "core_state",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body = [&sup](const Call& c) { c.respond(platform::IpcAnswer::success(core_status_json(core_snapshot(sup)))); }},
  };
}

}  // namespace qlm::core
