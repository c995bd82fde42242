// The desktop services of the GTK backend: the status-bar item, global
// shortcuts and notifications.
#pragma once

#include <memory>

#include "platform/gtk/gtk_internal.h"
#include "platform/notifier.h"
#include "platform/shortcut.h"
#include "platform/tray.h"

namespace qlm::platform::gtk {

// Builds the item on the main thread (the call is forwarded when made
// elsewhere). Fails only for a spec it cannot show (an invalid icon, a menu
// item without id, a repeated id).
Result<std::shared_ptr<Tray>> create_status_notifier_item(const std::shared_ptr<Context>& ctx, TraySpec spec);

// Global shortcuts through keybinder; X11 only.
std::unique_ptr<GlobalShortcuts> make_keybinder_shortcuts(std::shared_ptr<Context> ctx);

// Notifications through libnotify, shown by a worker thread.
std::unique_ptr<Notifier> make_libnotify_notifier();

}  // namespace qlm::platform::gtk
