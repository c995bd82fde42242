/*
 * Manages the login-start entry, a Desktop Entry file under the autostart directory: is_enabled
 * reads and scans it, enable writes it whole from desktop_entry, and disable unlinks it. The paths
 * are fixed at construction from the configuration home, so all three methods act on the same
 * file. quote_exec_arg escapes the executable for the Exec line, and launch_path picks a path that
 * keeps naming the installed version across updates. The free helpers find the home and XDG base
 * directories from the environment, falling back to the account database.
 */
#include "platform/xdg_autostart.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "base/file.h"
#include "base/process.h"

namespace qlm::platform {

namespace {

// Joins an action, the path and the text for errno value `err` into a single message.
std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + os_error_text(err);
}

// Strips spaces and tabs at the front, and spaces, tabs and carriage returns at the end, so a CRLF
// line loses its \r: "  Hidden=true\r" becomes "Hidden=true", and an all-blank line becomes empty.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

// dir_ is declared before entry_path_, so it is already initialised when entry_path_ is built from
// it.
XdgAutostart::XdgAutostart(std::string exec_path, std::string config_home)
    : exec_path_(std::move(exec_path)),
      dir_(std::move(config_home) + "/autostart"),
      entry_path_(dir_ + "/" + kDesktopEntryName) {}

Result<bool> XdgAutostart::is_enabled() {
  // An entry is a few lines; anything much larger is not ours to read whole.
  std::string text;
  // A missing file, or a path component that is not a directory, means not enabled rather than an
  // error.
  int err = read_regular_file(entry_path_, text, 1 << 20);
  if (err == ENOENT || err == ENOTDIR) return Result<bool>::success(false);
  if (err != 0) return Result<bool>::failure(os_error("读不了自启动项", entry_path_, err));

  // Only keys inside the [Desktop Entry] group count, so a Hidden=true in another group leaves the
  // entry enabled.
  bool in_main_group = false;
  std::stringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_main_group || eq == std::string::npos) continue;
    // Key and value are trimmed around the first '=', so "Hidden = true" also matches; any other
    // value, such as "True", leaves the entry enabled.
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true")
      return Result<bool>::success(false);
  }
  // A file that exists without Hidden=true counts as enabled, even an empty one.
  return Result<bool>::success(true);
}

Result<bool> XdgAutostart::enable() {
  // The autostart directory is created first; replace_file then puts the whole text in place in
  // one step.
  if (int err = make_private_dirs(dir_)) return Result<bool>::failure(os_error("建不了目录", dir_, err));
  // The entry is an ordinary readable file.
  if (int err = replace_file(entry_path_, desktop_entry(exec_path_), 0644))
    return Result<bool>::failure(os_error("写不了自启动项", entry_path_, err));
  return Result<bool>::success(true);
}

Result<bool> XdgAutostart::disable() {
  // ENOENT and ENOTDIR mean there is nothing to remove, so disabling twice succeeds.
  if (unlink(entry_path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return Result<bool>::failure(os_error("删不了自启动项", entry_path_, errno));
  return Result<bool>::success(false);
}

std::string XdgAutostart::desktop_entry(const std::string& exec_path) {
  // Exec starts the quoted path with --hidden; the text has no Hidden key, so is_enabled reads a
  // freshly written entry as enabled.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=溪石舟\n"
         "Exec=" + quote_exec_arg(exec_path) + " --hidden\n"
         "X-GNOME-Autostart-enabled=true\n"
         "Terminal=false\n";
}

// Examples: a$b becomes "a\\$b" (two backslashes), a\b becomes "a\\\\b" (four), and 50% becomes
// "50%%".
std::string XdgAutostart::quote_exec_arg(const std::string& arg) {
  // Inside double quotes, " ` $ and \ take a backslash; then the value as a
  // whole is a string value, whose own escapes double every backslash. A
  // literal "%" must be written "%%" so it is not read as a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      // Two backslashes in the file: the string-value unescaping leaves one, which then escapes
      // this character inside the quotes.
      case '"': case '`': case '$': quoted += "\\\\"; quoted += c; break;
      // Four backslashes: string-value unescaping halves them to two, and the quoting rule turns
      // those two into one literal backslash.
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      // Control characters become the string-value escapes, keeping the Exec line on a single line
      // of the file.
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  quoted += "\"";
  return quoted;
}

std::string user_home() {
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; if the account lookup also fails the result is
  // empty, and xdg_base_dir then yields only the suffix, such as "/.config".
  if (home && home[0]) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string xdg_base_dir(const char* var, const char* home_suffix) {
  const char* xdg = std::getenv(var);
  // Only an absolute value is taken, as the XDG base-directory rules ask; an empty or relative one
  // falls back to the home directory.
  if (xdg && xdg[0] == '/') return xdg;
  return user_home() + home_suffix;
}

std::string XdgAutostart::default_config_home() { return xdg_base_dir("XDG_CONFIG_HOME", "/.config"); }

std::string XdgAutostart::current_executable() {
  std::vector<char> buf(4096);
  for (;;) {
    // readlink adds no terminating null and truncates without error, so a result that fills the
    // buffer may be cut: the buffer doubles (4096, 8192, ...) until the length is strictly below
    // its size.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// Example: for /opt/app/v2/prog where /opt/app/current is a symlink to /opt/app/v2, the result is
// /opt/app/current/prog.
std::string XdgAutostart::launch_path(const std::string& real_path) {
  namespace fs = std::filesystem;
  const fs::path exe(real_path);
  const fs::path version_dir = exe.parent_path();
  const fs::path current = version_dir.parent_path() / "current";
  // An update on trial (update/install.h) is not `current` yet, and may
  // never be: its entries name `current` all the same.
  const fs::path trial = version_dir.parent_path() / ".trial";
  // The link itself must be a symlink (symlink_status does not follow it) and must resolve to
  // version_dir; any error from either check counts as no.
  auto leads_here = [&version_dir](const fs::path& link) {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(link, ec)) && fs::equivalent(link, version_dir, ec) && !ec;
  };
  // A relative path, or one whose directory neither current nor .trial points to, is returned
  // unchanged.
  if (!exe.is_absolute() || (!leads_here(current) && !leads_here(trial))) return real_path;
  return (current / exe.filename()).string();
}

}  // namespace qlm::platform
