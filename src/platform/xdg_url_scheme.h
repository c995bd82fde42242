// The user's desktop entry that hands links of the application's schemes to
// its executable: <data home>/applications/com.quillmarsh.helper.desktop,
// which the desktop's defaults then name for "x-scheme-handler/<scheme>".
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace qlm::platform {

// Schemes as the URL Standard writes them: a lower-case letter, then
// lower-case letters, digits, "+", "-" or ".".
bool is_url_scheme(const std::string& scheme);

// The entry's text: `exec_path` quoted, the link as its one argument (%u).
std::string url_scheme_entry(const std::string& exec_path, const std::vector<std::string>& schemes);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::string default_data_home();

// Writes the entry under `data_home` unless it already reads so; answers
// whether it was written.
Result<bool> install_url_scheme_entry(const std::string& data_home, const std::string& exec_path,
                                      const std::vector<std::string>& schemes);

}  // namespace qlm::platform
