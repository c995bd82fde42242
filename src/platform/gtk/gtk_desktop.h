// The desktop services of the GTK backend: the status-bar item, global
// shortcuts, notifications and revealing files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/gtk/gtk_internal.h"
#include "platform/notifier.h"
#include "platform/shortcut.h"
#include "platform/tray.h"

namespace qlm::platform::gtk {

// Builds the item on the main thread (the call is forwarded when made
// elsewhere). Fails only for a config it cannot show (an invalid icon, a menu
// item without id, a repeated id).
Result<std::shared_ptr<Tray>> create_status_notifier_item(const std::shared_ptr<Context>& ctx, TrayConfig config);

// Global shortcuts through keybinder; X11 only.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts(std::shared_ptr<Context> ctx);

// Notifications through libnotify, shown by a worker thread.
std::unique_ptr<Notifier> make_libnotify_notifier();

// Links of the application's schemes through the user's desktop entry and
// GIO's default applications.
std::unique_ptr<UrlSchemes> make_gio_url_schemes();

// The file manager's ShowItems over D-Bus, else the folder through GIO's
// default handler. Main thread; `done` runs there.
void reveal_in_file_manager(const std::string& path, std::function<void(bool)> done);

// The count on the application's launcher icon (0: none) for desktops that
// listen for launcher entries. Main thread.
void set_launcher_count(uint32_t count);

}  // namespace qlm::platform::gtk
