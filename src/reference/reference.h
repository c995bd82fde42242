// The console's reference lookups on this computer's core: start one, poll
// it, download its images, cancel it. Blocking bodies; the registry runs them
// on the blocking pool.
#pragma once

#include <string>
#include <string_view>

#include "app/caller.h"
#include "platform/platform.h"

namespace qlm {

class App;

namespace reference {

// Not blank after trimming white space, and at most 5000 characters.
bool valid_input(std::string_view input);
// 32 lowercase hex digits.
bool valid_fetch_id(std::string_view id);
// "1" to "999" without leading zero.
bool valid_image_id(std::string_view id);

}  // namespace reference

platform::IpcAnswer reference_fetch(App& app, const Caller& caller, const std::string& input);
platform::IpcAnswer reference_fetch_status(App& app, const Caller& caller, const std::string& fetch_id);
// Answers the image's raw bytes.
platform::IpcAnswer reference_fetch_image(App& app, const Caller& caller, const std::string& fetch_id,
                                          const std::string& image_id);
platform::IpcAnswer reference_fetch_cancel(App& app, const Caller& caller, const std::string& fetch_id);

}  // namespace qlm
