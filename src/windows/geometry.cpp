/*
 * Keeps window "main"'s frame in logical units in the shared main_geometry. Moves and resizes
 * record it, a close copies it into the settings, and at startup it becomes the starting frame if
 * it still lies on a monitor. Values are divided by each scale factor so frames compare across
 * monitors.
 */
#include "windows/geometry.h"

#include <algorithm>
#include <cmath>

#include "windows/windows.h"

namespace qlm::windows {

using settings::WindowGeometry;

RestoredGeometry restore_main_geometry(Windows& w) {
  RestoredGeometry def;
  // The lock is not held while the platform is asked: that may wait for the
  // main thread, which records the geometry under the same lock.
  const std::optional<WindowGeometry> saved = w.main_geometry.get();
  if (!saved) return def;
  auto monitors = w.platform.monitors();
  if (!monitors) return def;
  const double x = saved->x, y = saved->y;
  for (const auto& m : *monitors) {
    const double scale = m.scale > 0 ? m.scale : 1.0;
    const double left = m.position.x / scale, top = m.position.y / scale;
    const double width = m.size.width / scale, height = m.size.height / scale;
    // All values are logical units. For a 1920×1080 monitor at (0,0), scale 1, x must lie in (-80,
    // 1840) and y in [-10, 1000). At scale 2, a 3840-pixel-wide monitor counts as 1920.
    if (x + 80 > left && x < left + width - 80 && y >= top - 10 && y < top + height - 80) {
      RestoredGeometry r;
      // A NaN size falls back to the window's minimum, and smaller sizes are raised to 1024×640.
      r.width = std::isnan(saved->width) ? 1024 : std::max(saved->width, 1024.0);
      r.height = std::isnan(saved->height) ? 640 : std::max(saved->height, 640.0);
      r.position = std::make_pair(x, y);
      r.maximized = saved->maximized;
      return r;
    }
  }
  return def;
}

void record_main_geometry(Windows& w, platform::Window& window) {
  if (auto minimized = window.is_minimized(); minimized && *minimized) return;
  auto visible = window.is_visible();
  if (!visible || !*visible) return;
  const bool maximized = window.is_maximized().value_or(false);
  // A maximised window keeps the last normal size and sets only the flag. Nothing is stored if no
  // frame was recorded yet.
  if (maximized) {
    w.main_geometry.with([](std::optional<WindowGeometry>& g) {
      if (g) g->maximized = true;
    });
    return;
  }
  const double scale = window.scale_factor().value_or(1.0);
  auto pos = window.outer_position();
  auto size = window.inner_size();
  if (!pos || !size || scale <= 0) return;
  // The stored position is the outer frame's position, but the stored size is the inner size.
  w.main_geometry.set(WindowGeometry{pos->x / scale, pos->y / scale, size->width / scale, size->height / scale, false});
}

void save_main_window_geometry(Windows& w) {
  auto geometry = w.main_geometry.get();
  if (!geometry) return;
  w.settings.modify([&](settings::Settings& s) {
    // Returning false reports that nothing changed, which skips the write.
    if (s.main_window && *s.main_window == *geometry) return false;
    s.main_window = *geometry;
    return true;
  });
}

}  // namespace qlm::windows
