#include "platform/xdg_url_scheme.h"

#include <cerrno>

#include "base/file.h"
#include "base/process.h"
#include "platform/xdg_autostart.h"

namespace qlm::platform {

bool is_url_scheme(const std::string& scheme) {
  if (scheme.empty() || scheme[0] < 'a' || scheme[0] > 'z') return false;
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string url_scheme_entry(const std::string& exec_path, const std::vector<std::string>& schemes) {
  std::string types;
  for (const auto& scheme : schemes) types += "x-scheme-handler/" + scheme + ";";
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

Result<bool> install_url_scheme_entry(const std::string& data_home, const std::string& exec_path,
                                      const std::vector<std::string>& schemes) {
  if (exec_path.empty() || exec_path[0] != '/') return Result<bool>::failure("不知道本程序在哪里");
  if (schemes.empty()) return Result<bool>::failure("没有要登记的链接");
  for (const auto& scheme : schemes)
    if (!is_url_scheme(scheme)) return Result<bool>::failure("链接前缀不合规：" + scheme);
  const std::string dir = data_home + "/applications";
  // The launcher count's name too, so docks match the two.
  const std::string path = dir + "/" + kDesktopEntryName;
  const std::string text = url_scheme_entry(exec_path, schemes);
  std::string current;
  if (read_regular_file(path, current, 1 << 16) == 0 && current == text) return Result<bool>::success(false);
  if (int err = make_private_dirs(dir)) return Result<bool>::failure("建不了目录 " + dir + ": " + os_error_text(err));
  // An ordinary readable file, like the desktop's own entries.
  if (int err = replace_file(path, text, 0644))
    return Result<bool>::failure("写不了 " + path + ": " + os_error_text(err));
  return Result<bool>::success(true);
}

}  // namespace qlm::platform
