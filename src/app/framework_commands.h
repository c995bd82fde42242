// The framework's own operations that pages may call, and the URL opener
// with its scope.
#pragma once

#include <string>
#include <vector>

#include "commands/commands.h"

namespace qlm {

// The URL-opening scope: https, no user information, host equal to the
// maker's domain or ending in "." followed by it. Checked on the parsed URL;
// when it holds, `serialised` receives that URL serialised: the text to open.
bool url_in_maker_scope(const std::string& url, const std::string& maker_domain,
                        std::string* serialised = nullptr);

std::vector<Command> framework_commands(platform::Platform& platform, const std::string& maker_domain);

}  // namespace qlm
