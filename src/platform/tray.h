// The status-bar item: an icon with a tooltip and a menu. On Linux desktops
// this is a StatusNotifierItem; where no host shows such items, the item
// still exists and reports that nobody shows it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlm::platform {

// 8-bit RGBA rows, top row first; pixels.size() == width * height * 4.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;

  bool valid() const {
    return width > 0 && height > 0 && pixels.size() == static_cast<size_t>(width) * height * 4;
  }
};

// The same pixels as 32-bit ARGB words in network byte order (A, R, G, B
// bytes), the layout status-bar hosts expect.
std::vector<uint8_t> rgba_to_argb32_network(const RgbaImage& image);

struct TrayMenuItem {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;     // empty for separators
  std::string label;  // shown as given (no mnemonics)
  bool enabled = true;
  bool checked = false;  // Check items only
};

// Whether a host shows the item.
enum class TrayHost {
  Shown,        // registered with the desktop's status-notifier watcher
  NoWatcher,    // no watcher on the session bus (yet): nothing shows the item
  Unavailable,  // no session bus at all
};

struct TrayConfig {
  std::string id;     // stable id of the item ("main")
  std::string title;  // the application's name, for hosts that list items
  RgbaImage icon;
  std::string tooltip;
  std::vector<TrayMenuItem> menu;  // in order
  // All three are called on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
  std::function<void()> on_activate;  // the icon's primary (left) click
  // Called on every change of TrayHost, and once soon after creation; `detail`
  // says why nothing shows the item.
  std::function<void(TrayHost host, const std::string& detail)> on_host;
};

// A change of the item; empty fields stay as they are.
struct TrayUpdate {
  std::optional<RgbaImage> icon;
  std::optional<std::string> tooltip;
  std::vector<std::pair<std::string, bool>> checked;  // Check item id, state
  std::vector<std::pair<std::string, bool>> enabled;  // item id, state
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Callable from any thread, never waits for the main thread. Updates are
  // applied on the main thread in the order they were made; `done` (may be
  // empty) then gets whether this one was applied. Unknown ids and invalid
  // images fail the update. After the main loop has ended `done(false)` runs
  // at once on the caller's thread.
  virtual void update(TrayUpdate update, std::function<void(bool applied)> done) = 0;
};

}  // namespace qlm::platform
