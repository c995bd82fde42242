// Desktop notifications: a title and a plain-text body shown by the
// desktop's notification server.
#pragma once

#include <string>

namespace qlm::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification on and returns at once, from any thread; the body
  // is plain text (markup in it is shown as written). False when it was
  // dropped before reaching the server (too many waiting, or no server could
  // be set up); a failure of the server itself is not reported.
  virtual bool show(const std::string& title, const std::string& body) = 0;
};

}  // namespace qlm::platform
