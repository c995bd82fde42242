// The console's reference lookups on this computer's core: start one, poll
// it, download its images, cancel it. Blocking bodies, run as tasks; the
// dispatcher has checked for a console caller before they run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "commands/commands.h"

namespace qlm::core {
class CoreSupervisor;
}

namespace qlm::reference {

// Not blank after trimming white space, and at most 5000 characters.
bool valid_input(std::string_view input);
// 32 lowercase hex digits.
bool valid_fetch_id(std::string_view id);
// "1" to "999" without leading zero.
bool valid_image_id(std::string_view id);

platform::IpcAnswer fetch(core::CoreSupervisor& core, const std::string& input, const CancelToken& cancel);
platform::IpcAnswer fetch_status(core::CoreSupervisor& core, const std::string& fetch_id, const CancelToken& cancel);
// Answers the image's raw bytes.
platform::IpcAnswer fetch_image(core::CoreSupervisor& core, const std::string& fetch_id, const std::string& image_id,
                                const CancelToken& cancel);
platform::IpcAnswer fetch_cancel(core::CoreSupervisor& core, const std::string& fetch_id, const CancelToken& cancel);

std::vector<Command> commands(core::CoreSupervisor& core);

}  // namespace qlm::reference
