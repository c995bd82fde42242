// Desktop services of the GTK backend beyond windows: notifications and
// revealing files.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/notifier.h"

namespace qlm::platform::gtk {

std::unique_ptr<Notifier> make_libnotify_notifier();

// The file manager's ShowItems over D-Bus, else the folder through GIO's
// default handler. Main thread; `done` runs there.
void reveal_in_file_manager(const std::string& path, std::function<void(bool)> done);

}  // namespace qlm::platform::gtk
