#include "app/commands.h"

namespace qlm {

platform::IpcDisposition handle_ipc(App&, const platform::IpcRequest& req, platform::IpcResponder respond) {
  respond(platform::IpcAnswer::failure("Command " + req.command + " not found"));
  return platform::IpcDisposition::Answered;
}

}  // namespace qlm
