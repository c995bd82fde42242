// The desktop platform on Linux: GTK 3 windows with WebKitGTK webviews.
// This header stays free of GTK so the application's entry can include it.
#pragma once

#include <memory>

#include "platform/platform.h"

namespace qlm::platform {

// Initialises GTK on the calling thread, which becomes the main thread.
// Returns null when no display can be opened.
std::unique_ptr<Platform> make_gtk_platform(int* argc, char*** argv);

}  // namespace qlm::platform
