// Page commands: the permission check of the calling window, then dispatch by
// name to the command bodies.
#pragma once

#include "platform/platform.h"

namespace qlm {

class App;

platform::IpcDisposition handle_ipc(App& app, const platform::IpcRequest& req, platform::IpcResponder respond);

}  // namespace qlm
