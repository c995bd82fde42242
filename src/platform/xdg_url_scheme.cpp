/*
 * Builds and installs the user's Desktop Entry that sends links of the application's URL schemes
 * to its executable. entry_kind_for chooses the text: the install's launcher template when
 * launch_path maps the running path through `current`, nothing when a system data directory
 * already has an entry of that name, else a hidden links-only entry. url_scheme_entry renders the
 * chosen text with the Exec path quoted as for autostart, and install_url_scheme_entry checks its
 * inputs, compares with the file on disk and rewrites it only when the text differs.
 */
#include "platform/xdg_url_scheme.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string_view>

#include "base/file.h"
#include "base/process.h"
#include "platform/xdg_autostart.h"
#include "qlm_launcher_entry.h"

namespace qlm::platform {

namespace {

// Searching resumes after the inserted value, so a value that itself contains the placeholder is
// not replaced again and the loop ends; "a@X@b@X@" with "1" gives "a1b1".
std::string replace_all(std::string text, std::string_view placeholder, const std::string& value) {
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
    text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace

bool is_url_scheme(const std::string& scheme) {
  // Lower case only: "Https", "1abc" and an empty string are refused, while "web+app" passes.
  if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string url_scheme_entry(const std::string& exec_path, const std::vector<std::string>& schemes,
                             EntryKind kind) {
  std::string types;
  // {"a","b"} gives "x-scheme-handler/a;x-scheme-handler/b;", the semicolon-terminated list
  // MimeType takes.
  for (const auto& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
  if (kind == EntryKind::Launcher) {
    // The same text the install writes from the same template.
    return replace_all(replace_all(kLauncherEntryTemplate, "@EXEC@", XdgAutostart::quote_exec_arg(exec_path)),
                       "@MIME_TYPES@", types);
  }
  // Not a launcher of its own: the entry is only where links go.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=溪石舟\n"
         "Exec=" + XdgAutostart::quote_exec_arg(exec_path) + " %u\n"
         "Terminal=false\n"
         "NoDisplay=true\n"
         "MimeType=" + types + "\n";
}

std::string default_data_home() { return xdg_base_dir("XDG_DATA_HOME", "/.local/share"); }

std::vector<std::string> system_data_dirs() {
  std::vector<std::string> dirs;
  if (const char* list = std::getenv("XDG_DATA_DIRS")) {
    // Empty and relative items of the colon-separated list are dropped; when none remain, or the
    // variable is unset, the two XDG defaults are used.
    std::stringstream in(list);
    for (std::string dir; std::getline(in, dir, ':');)
      if (!dir.empty() && dir[0] == '/') dirs.push_back(dir);
  }
  if (dirs.empty()) dirs = {"/usr/local/share", "/usr/share"};
  return dirs;
}

std::optional<EntryKind> entry_kind_for(const std::string& real_path, const std::vector<std::string>& system_dirs) {
  // A path that launch_path rewrites lies in an install layout, which gets the launcher whatever
  // the system directories hold.
  if (XdgAutostart::launch_path(real_path) != real_path) return EntryKind::Launcher;
  for (const auto& dir : system_dirs) {
    std::error_code ec;
    // Only existence is checked; an error such as a permission failure counts as absent.
    if (std::filesystem::exists(std::filesystem::path(dir) / "applications" / kDesktopEntryName, ec))
      return std::nullopt;
  }
  return EntryKind::LinksOnly;
}

Result<bool> install_url_scheme_entry(const std::string& data_home, const std::string& exec_path,
                                      const std::vector<std::string>& schemes, EntryKind kind) {
  // All inputs are checked before the disk is touched; one invalid scheme fails the whole call.
  if (exec_path.empty() || exec_path[0] != '/') return Result<bool>::failure("不知道本程序在哪里");
  if (schemes.empty()) return Result<bool>::failure("没有要登记的链接");
  for (const auto& scheme : schemes)
    if (!is_url_scheme(scheme)) return Result<bool>::failure("链接前缀不合规：" + scheme);
  const std::string dir = data_home + "/applications";
  // The launcher count's name too, so docks match the two.
  const std::string path = dir + "/" + kDesktopEntryName;
  const std::string text = url_scheme_entry(exec_path, schemes, kind);
  std::string current;
  // An existing file of up to 64 KiB with exactly this text means nothing to do and answers false;
  // a missing, unreadable or different file is rewritten.
  if (read_regular_file(path, current, 1 << 16) == 0 && current == text) return Result<bool>::success(false);
  if (int err = make_private_dirs(dir)) return Result<bool>::failure("建不了目录 " + dir + ": " + os_error_text(err));
  // An ordinary readable file, like the desktop's own entries.
  if (int err = replace_file(path, text, 0644))
    return Result<bool>::failure("写不了 " + path + ": " + os_error_text(err));
  return Result<bool>::success(true);
}

}  // namespace qlm::platform
