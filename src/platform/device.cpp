/*
 * Gathers the host name, OS release name and CPU architecture into a DeviceInfo, each from the
 * first source in a fixed order that yields text. The host name comes from the machine-info file's
 * PRETTY_HOSTNAME, then the host-name hook or gethostname. The OS name comes from PRETTY_NAME in
 * os-release, or in its fallback path when the first file is empty or unreadable, and the
 * architecture from the machine hook or uname. File texts go through env_file_value to pick one
 * key, and the two names pass through tidy, which caps them at 64 characters; an empty result
 * falls back to a fixed name.
 */
#include "platform/device.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/utf8.h"

namespace qlm::platform {

namespace {

// Files are read only up to this many bytes, so a key that lies past the cut is not found.
constexpr size_t kMaxFileBytes = 65536;
constexpr size_t kMaxChars = 64;

std::string read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text(kMaxFileBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

// Trimmed valid text of at most 64 characters.
std::string tidy(const std::string& raw) {
  std::string text(trim_unicode_ws(utf8_lossy(raw)));
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < kMaxChars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Steps over one character by the length its lead byte announces; e.g. "é" (0xC3 0xA9) moves i
    // by 2. Counting stops at 64 characters, so i ends on a character boundary.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  // A lead byte near the end can announce more bytes than remain and push i past the size, hence
  // the min.
  text.resize(std::min(i, text.size()));
  return std::string(trim_unicode_ws(text));
}

std::string system_host_name() {
  char name[256] = {};
  // Passing one less than the buffer size keeps the last zero byte, so the name stays terminated
  // even when it is cut.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string system_machine() {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.machine;
}

std::string arch_name(const std::string& machine) {
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "amd64") return "x86_64";
  return machine.empty() ? "unknown" : machine;
}

}  // namespace

std::string env_file_value(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // Only lines that begin with exactly `key=` match, so PRETTY_NAME_X= is not taken for
    // PRETTY_NAME; the first matching line wins.
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string_view raw(line);
    raw.remove_prefix(key.size() + 1);
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) raw.remove_suffix(1);
    if (raw.empty()) return {};
    const char quote = raw.front();
    // An unquoted value is returned as it stands, with only its trailing blanks and CR removed.
    if (quote != '"' && quote != '\'') return std::string(raw);
    std::string value;
    for (size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      // Text after the closing quote is dropped; without a closing quote the value runs to the end
      // of the line.
      if (c == quote) break;
      if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
        value.push_back(raw[++i]);
        continue;
      }
      value.push_back(c);
    }
    return value;
  }
  return {};
}

DeviceInfo device_info(const DeviceSources& sources) {
  DeviceInfo d;
  d.os = "linux";
  d.hostname = tidy(env_file_value(read_small_file(sources.machine_info), "PRETTY_HOSTNAME"));
  if (d.hostname.empty()) d.hostname = tidy(sources.host_name ? sources.host_name() : system_host_name());
  if (d.hostname.empty()) d.hostname = "Linux";
  std::string release = read_small_file(sources.os_release);
  if (release.empty()) release = read_small_file(sources.os_release_fallback);
  d.os_version = tidy(env_file_value(release, "PRETTY_NAME"));
  if (d.os_version.empty()) d.os_version = "Linux";
  d.arch = arch_name(sources.machine ? sources.machine() : system_machine());
  return d;
}

}  // namespace qlm::platform
