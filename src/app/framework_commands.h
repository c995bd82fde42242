// The framework's own operations that pages may call, the URL opener with
// its scope, and the application's restart.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands/commands.h"

namespace qlm {

// The URL-opening scope: https, no user information, host equal to the
// maker's domain or ending in "." followed by it. Checked on the parsed URL;
// when it holds, `serialised` receives that URL serialised: the text to open.
bool url_in_maker_scope(const std::string& url, const std::string& maker_domain,
                        std::string* serialised = nullptr);

// `restart` ends the run for a start of this version again (request_relaunch);
// none when this executable's path is unknown: a restart is then refused.
std::vector<Command> framework_commands(platform::Platform& platform, const std::string& maker_domain,
                                        std::function<void()> restart);

}  // namespace qlm
