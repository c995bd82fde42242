// Where window "main" comes up, and how its frame is recorded and saved.
#pragma once

#include <optional>
#include <utility>

#include "platform/platform.h"

namespace qlm::windows {

struct Windows;

struct RestoredGeometry {
  double width = 1280;
  double height = 800;
  std::optional<std::pair<double, double>> position;
  bool maximized = false;
};

// The recorded frame when it lies on one of the monitors, else the default.
RestoredGeometry restore_main_geometry(Windows& w);

// Records the frame of window "main" after a move or resize (nothing while it
// is minimised or hidden; while maximised only the flag).
void record_main_geometry(Windows& w, platform::Window& window);

// Copies the recorded frame into the settings and writes the file when it
// changed.
void save_main_window_geometry(Windows& w);

}  // namespace qlm::windows
