// Desktop notifications: a title and a plain-text body shown by the
// desktop's notification server.
#pragma once

#include <functional>
#include <string>

namespace qlm::platform {

struct Notification {
  std::string title;
  // Plain text: markup in it is shown as written.
  std::string body;
  // The user clicked the notification (its default action); called at most
  // once, on the main thread. Without it the notification offers no action.
  std::function<void()> on_activated;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Hands the notification on and returns at once, from any thread. False
  // when it was dropped before reaching the server (too many waiting, or no
  // server could be set up); a failure of the server itself is not reported.
  virtual bool show(Notification notification) = 0;
  bool show(const std::string& title, const std::string& body) { return show(Notification{title, body, {}}); }
};

}  // namespace qlm::platform
