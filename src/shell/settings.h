// The user's choices kept between runs in shell.json, and the geometry of
// window "main".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm {

class App;
namespace platform {
class Window;
struct WindowEvent;
}  // namespace platform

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

struct ShellSettings {
  bool autostart = true;
  std::string update_channel = "stable";
  std::optional<WindowGeometry> main_window;
};

// Parses the file's text; nullopt when anything is wrong with it (the caller
// then uses the defaults as a whole).
std::optional<ShellSettings> parse_shell_settings(std::string_view text);
std::string serialize_shell_settings(const ShellSettings& settings);

std::optional<std::filesystem::path> shell_settings_path(App& app);
// Reads shell.json; the defaults when it is missing, unreadable or invalid.
ShellSettings load_shell_settings(const std::optional<std::filesystem::path>& path);
// Writes the whole record atomically (temp file, fsync, rename), mode 0600.
// Called with the settings lock held; failures are not reported.
void write_shell_settings_file(const std::filesystem::path& path, const ShellSettings& settings);
void save_shell_settings(const ShellSettings& settings, App& app);

// Copies the last recorded geometry of window "main" into the settings and
// writes the file when it changed.
void save_main_window_geometry(App& app);

// Where window "main" comes up at start.
struct RestoredGeometry {
  double width = 1280;
  double height = 800;
  std::optional<std::pair<double, double>> position;
  bool maximized = false;
};
RestoredGeometry restore_main_geometry(App& app);

// The window-event handler of both windows.
void on_window_event(App& app, platform::Window& window, platform::WindowEvent& event);

}  // namespace qlm
