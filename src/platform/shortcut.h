// Global keyboard shortcuts: keys that reach the application whichever
// window has the focus.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qlm::platform {

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Registers `accelerator` in the portable form ("CommandOrControl+Alt+N").
  // The handler runs on the main thread. An empty string on success, else why
  // it could not be registered (no X11 display, a key taken by another
  // program, an accelerator that cannot be read). Callable from any thread.
  virtual std::string register_shortcut(const std::string& accelerator,
                                        std::function<void(ShortcutState)> handler) = 0;
};

// "CommandOrControl+Alt+N" as a GTK accelerator ("<Ctrl><Alt>N"): modifiers
// Command/Cmd/Control/Ctrl/CommandOrControl/CmdOrCtrl, Alt/Option, Shift,
// Super/Meta (any case), then one key: a letter or digit, F1 to F24, or a
// named key. Nothing when the text is not such an accelerator.
std::optional<std::string> gtk_accelerator(const std::string& accelerator);

}  // namespace qlm::platform
