// Opening the console route of a notification the user clicked.
#pragma once

#include <string>

namespace qlm {
class App;
}

namespace qlm::notify_open {

// Opens a waiting notification route, if any, on a thread named `reason`
// when called on the main thread.
void notify_open(App& app, const std::string& reason);

}  // namespace qlm::notify_open
