#include "windows/commands.h"

#include "windows/reveal.h"
#include "windows/windows.h"

namespace qlm::windows {

std::vector<Command> commands(Windows& w) {
  return {
      {.name = "take_pending_route",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .body =
           [&w](const Call& c) {
             auto route = w.local_route.exchange(std::nullopt);
             c.respond(platform::IpcAnswer::success(route ? platform::Json(*route) : platform::Json(nullptr)));
           }},
      {.name = "reveal_file",
       .runs = Runs::Inline,
       .grants = {kLocalWindowGrant},
       .args = {{"path", Arg::Text}},
       .body =
           [&w](const Call& c) {
             auto file = revealable_zip(c.args.text("path"));
             if (!file) return c.respond(platform::IpcAnswer::failure(kNoSuchFileText));
             // Answered once the file manager (or the folder's handler) has
             // taken it; the main loop does not wait for that.
             w.platform.reveal_file(*file, [respond = c.respond](bool ok) {
               respond(ok ? platform::IpcAnswer::success(nullptr) : platform::IpcAnswer::failure(kRevealFailedText));
             });
           }},
      // From the console and from the sign-in page's button. Window "local"
      // is built and shown off the main thread; window operations go there.
      {.name = "open_local",
       .runs = Runs::Task,
       .grants = {kConsoleGrant, kSignInPageGrant},
       .check = Check::ConsoleCallerOrSignInPage,
       .args = {{"route", Arg::OptionalText}},
       .body =
           [&w](const Call& c) {
             const std::string route = local_route_for(c.args.optional_text("route"));
             // Quitting abandons the opening.
             const bool opened = !c.cancel.cancelled();
             if (opened) show_local(w, route);
             c.respond(opened ? platform::IpcAnswer::success(nullptr)
                              : platform::IpcAnswer::failure(serialize_error_code(ConsoleErrorCode::Unavailable)));
           }},
  };
}

}  // namespace qlm::windows
