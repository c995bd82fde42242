// The user's choices kept between runs in shell.json: the record, its file
// format, and the store that holds it while the application runs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qlm::settings {

// The file's name in the configuration directory.
inline constexpr char kFileName[] = "shell.json";

// Where window "main" was, in logical pixels.
struct WindowGeometry {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool maximized = false;

  bool operator==(const WindowGeometry& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height && maximized == o.maximized;
  }
};

// The update channels: exactly "stable" or "beta", byte for byte.
bool is_update_channel(std::string_view channel);

struct Settings {
  bool autostart = true;
  std::string update_channel = "stable";
  std::optional<WindowGeometry> main_window;
};

// Parses the file's text; nullopt when anything is wrong with it (the caller
// then uses the defaults as a whole).
std::optional<Settings> parse(std::string_view text);
std::string serialize(const Settings& settings);

// A settings file is a few hundred bytes; anything over this is not ours.
inline constexpr size_t kMaxFileBytes = 1 << 20;

// Reads the file; the defaults when it is missing, unreadable, not a regular
// file, larger than kMaxFileBytes or invalid.
Settings load(const std::optional<std::filesystem::path>& path);
// Writes the whole record atomically, mode 0600, creating the directory
// (0700) when needed. Failures are not reported.
void write_file(const std::filesystem::path& path, const Settings& settings);

// The settings while the application runs, with the file they came from.
class SettingsStore {
 public:
  // `file` absent: nothing is ever written.
  SettingsStore(std::optional<std::filesystem::path> file, Settings loaded);

  const std::optional<std::filesystem::path>& file() const { return file_; }
  Settings copy() const;
  // Runs `change` under the lock; when it answers true the file is written
  // before the lock is released, so two writers never interleave.
  void modify(const std::function<bool(Settings&)>& change);

 private:
  const std::optional<std::filesystem::path> file_;
  mutable std::mutex mu_;
  Settings settings_;
};

}  // namespace qlm::settings
