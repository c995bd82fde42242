// How the windows answer the desktop: closing hides, moving is recorded.
#pragma once

#include "platform/platform.h"

namespace qlm::windows {

struct Windows;

// The window-event handler of both windows.
void on_window_event(Windows& w, platform::Window& window, platform::WindowEvent& event);

}  // namespace qlm::windows
