// The user's desktop entry that hands links of the application's schemes to
// its executable: <data home>/applications/com.quillmarsh.helper.desktop,
// which the desktop's defaults then name for "x-scheme-handler/<scheme>".
// An installed copy's entry is the launcher the install wrote
// (launcher.desktop.in), so the two never undo each other.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace qlm::platform {

// Schemes as the URL Standard writes them: a lower-case letter, then
// lower-case letters, digits, "+", "-" or ".".
bool is_url_scheme(const std::string& scheme);

enum class EntryKind {
  LinksOnly,  // hidden from the menu: only where links go
  Launcher,   // the install's launcher in the menu, which takes the links too
};

// The entry's text: `exec_path` quoted, the link as its one argument (%u).
std::string url_scheme_entry(const std::string& exec_path, const std::vector<std::string>& schemes,
                             EntryKind kind = EntryKind::LinksOnly);

// The directories of $XDG_DATA_DIRS that are absolute paths, else
// /usr/local/share and /usr/share.
std::vector<std::string> system_data_dirs();

// The entry the copy of the application at `real_path` writes: the launcher
// for a copy in an install layout (one that XdgAutostart::launch_path names
// through `current`); none when one of `system_dirs` has an entry of that
// name (a package's, which a user entry would hide from the menu); else the
// one for links only.
std::optional<EntryKind> entry_kind_for(const std::string& real_path, const std::vector<std::string>& system_dirs);

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::string default_data_home();

// Writes the entry under `data_home` unless it already reads so; answers
// whether it was written.
Result<bool> install_url_scheme_entry(const std::string& data_home, const std::string& exec_path,
                                      const std::vector<std::string>& schemes,
                                      EntryKind kind = EntryKind::LinksOnly);

}  // namespace qlm::platform
