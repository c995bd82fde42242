#include "platform/xdg_autostart.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace qlm::platform {

namespace {

constexpr const char* kEntryName = "com.quillmarsh.helper.desktop";

std::string os_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + std::strerror(err);
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Creates `dir` and its missing parents; 0 or the failing errno.
int make_dirs(const std::string& dir) {
  std::string part;
  std::stringstream ss(dir);
  std::string seg;
  if (!dir.empty() && dir[0] == '/') part = "/";
  while (std::getline(ss, seg, '/')) {
    if (seg.empty()) continue;
    part += seg;
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    part += "/";
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  return 0;
}

}  // namespace

XdgAutostart::XdgAutostart(std::string exec_path, std::string config_home)
    : exec_path_(std::move(exec_path)),
      dir_(std::move(config_home) + "/autostart"),
      entry_path_(dir_ + "/" + kEntryName) {}

Result<bool> XdgAutostart::is_enabled() {
  int fd = open(entry_path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return Result<bool>::success(false);
    return Result<bool>::failure(os_error("读不了自启动项", entry_path_, err));
  }
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return Result<bool>::failure(os_error("读不了自启动项", entry_path_, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);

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
    if (trim(line.substr(0, eq)) == "Hidden" && trim(line.substr(eq + 1)) == "true")
      return Result<bool>::success(false);
  }
  return Result<bool>::success(true);
}

Result<bool> XdgAutostart::enable() {
  if (int err = make_dirs(dir_)) return Result<bool>::failure(os_error("建不了目录", dir_, err));

  std::string text = desktop_entry(exec_path_);
  std::string tmp = dir_ + "/." + kEntryName + ".XXXXXX";
  std::vector<char> tmpl(tmp.begin(), tmp.end());
  tmpl.push_back('\0');
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Result<bool>::failure(os_error("写不了自启动项", dir_, errno));
  tmp = tmpl.data();

  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    return Result<bool>::failure(os_error("写不了自启动项", entry_path_, err));
  };
  // mkstemp creates 0600; the entry is an ordinary readable file.
  if (fchmod(fd, 0644) != 0) return fail(errno);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno);
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Result<bool>::failure(os_error("写不了自启动项", entry_path_, err));
  }
  if (rename(tmp.c_str(), entry_path_.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return Result<bool>::failure(os_error("写不了自启动项", entry_path_, err));
  }
  return Result<bool>::success(true);
}

Result<bool> XdgAutostart::disable() {
  if (unlink(entry_path_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return Result<bool>::failure(os_error("删不了自启动项", entry_path_, errno));
  return Result<bool>::success(false);
}

std::string XdgAutostart::desktop_entry(const std::string& exec_path) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=溪石舟\n"
         "Exec=" + quote_exec_arg(exec_path) + " --hidden\n"
         "X-GNOME-Autostart-enabled=true\n"
         "Terminal=false\n";
}

std::string XdgAutostart::quote_exec_arg(const std::string& arg) {
  // Inside double quotes, " ` $ and \ take a backslash; then the value as a
  // whole is a string value, whose own escapes double every backslash. A
  // literal "%" must be written "%%" so it is not read as a field code.
  std::string quoted = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': case '`': case '$': quoted += "\\\\"; quoted += c; break;
      case '\\': quoted += "\\\\\\\\"; break;
      case '%': quoted += "%%"; break;
      case '\n': quoted += "\\n"; break;
      case '\t': quoted += "\\t"; break;
      case '\r': quoted += "\\r"; break;
      default: quoted += c;
    }
  }
  quoted += "\"";
  return quoted;
}

std::string XdgAutostart::default_config_home() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  std::string h = home && home[0] ? home : "";
  if (h.empty()) {
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) h = pw->pw_dir;
  }
  return h + "/.config";
}

std::string XdgAutostart::current_executable() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace qlm::platform
