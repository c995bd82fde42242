#include "notify_open/notify_open.h"

namespace qlm::notify_open {

// No notification can be waiting until notifications are sent.
void notify_open(App&, const std::string&) {}

}  // namespace qlm::notify_open
