// Where downloads are kept: the user's Downloads folder as the XDG user
// directories name it, or a private folder of this user in the temporary
// directory when there is none to use.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::downloads {

// What the environment says; tests point it elsewhere.
struct FolderSources {
  std::string home;         // $HOME
  std::string config_home;  // $XDG_CONFIG_HOME when absolute, else $HOME/.config
  std::string tmp_root;     // $TMPDIR when absolute, else /tmp
  uid_t uid = 0;

  static FolderSources from_environment();
};

// The folder `key` names in a user-dirs.dirs text (KEY="$HOME/…" or an
// absolute path in double quotes, backslash escapes, the last line of the
// key winning); none when absent or in any other form.
std::optional<std::filesystem::path> user_dirs_entry(std::string_view text, std::string_view key,
                                                     const std::filesystem::path& home);

// XDG_DOWNLOAD_DIR of <config home>/user-dirs.dirs, else ~/Downloads; none
// without a home. Whether it exists is not looked at.
std::optional<std::filesystem::path> user_downloads_dir(const FolderSources& sources);

// <tmp root>/quillmarsh-helper-<uid>, created with mode 0700. One that is
// already there is used only when it is a directory (not a link) of this
// user that nobody else may enter; none otherwise.
std::optional<std::filesystem::path> private_temp_dir(const FolderSources& sources);

}  // namespace qlm::downloads
