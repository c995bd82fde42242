/*
 * Routes each desktop event by window label. On window "main", moves and resizes record the frame,
 * gaining focus is published, and a close request hides the window and saves its frame. On window
 * "local", only a close request is handled, by hiding it.
 */
#include "windows/behaviour.h"

#include "windows/geometry.h"
#include "windows/windows.h"

namespace qlm::windows {

void on_window_event(Windows& w, platform::Window& window, platform::WindowEvent& event) {
  const std::string label = window.label();
  using K = platform::WindowEventKind;
  if (label == "main") {
    switch (event.kind) {
      case K::Moved:
      case K::Resized:
        record_main_geometry(w, window);
        break;
      case K::FocusGained:
        w.main_focused.publish();
        break;
      case K::FocusLost:
        break;
      case K::CloseRequested:
        // The window is hidden even when the event offers no way to stop the close.
        if (event.prevent_close) *event.prevent_close = true;
        window.hide();
        save_main_window_geometry(w);
        break;
    }
  } else if (label == "local" && event.kind == K::CloseRequested) {
    if (event.prevent_close) *event.prevent_close = true;
    window.hide();
  }
}

}  // namespace qlm::windows
