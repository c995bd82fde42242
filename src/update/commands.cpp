/*
 * Gives the local window three update commands, each granted only kLocalWindowGrant and each
 * forwarding to the Updater it captures by reference, which must therefore outlive the returned
 * commands. check_update and install_update run as tasks and get the call's cancel token;
 * pending_update runs inline.
 */
#include "update/commands.h"

#include "update/updater.h"

namespace qlm::update {

std::vector<Command> commands(Updater& updater) {
  return {
      {.name = "check_update",
       .runs = Runs::Task,
       .grants = {kLocalWindowGrant},
       .body =
           [&updater](const Call& c) {
             // A string result is sent back as a failure, anything else as the Json success.
             auto answer = updater.check_update(c.cancel);
             if (auto* text = std::get_if<std::string>(&answer))
               c.respond(platform::IpcAnswer::failure(*text));
             else
               c.respond(platform::IpcAnswer::success(std::get<platform::Json>(std::move(answer))));
           }},
      {.name = "install_update",
       .runs = Runs::Task,
       .grants = {kLocalWindowGrant},
       .body =
           [&updater](const Call& c) {
             // Success has no answer: the application is on its way to
             // restart into the new version.
             if (auto text = updater.install_update(c.cancel)) c.respond(platform::IpcAnswer::failure(*text));
           }},
      {.name = "pending_update",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body = [&updater](const Call& c) { c.respond(platform::IpcAnswer::success(updater.pending_update())); }},
  };
}

}  // namespace qlm::update
