// Fakes of the status-bar item, global shortcuts, notifications and the
// single-instance server: they keep what the application set and let a test play the
// desktop's part (clicks, key presses, later launches).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "platform/notifier.h"
#include "platform/shortcut.h"
#include "platform/single_instance.h"
#include "platform/tray.h"

namespace qlm::platform {

class FakeTray : public Tray {
 public:
  explicit FakeTray(TrayConfig config);

  void update(TrayUpdate update, std::function<void(bool)> done) override;

  // Test controls. With `deferred`, updates wait for apply_pending().
  bool deferred = false;
  bool fail_updates = false;
  size_t apply_pending(size_t max = SIZE_MAX);

  struct State {
    RgbaImage icon;
    std::string tooltip;
    std::map<std::string, bool> checked;
    std::map<std::string, bool> enabled;
    size_t applied = 0;  // updates applied so far
  };
  State state() const;
  const TrayConfig& config() const { return config_; }
  // The desktop's side: a menu click, the primary click, host changes.
  void click(const std::string& id);
  void activate();
  void set_host(TrayHost host, const std::string& detail = {});

 private:
  bool apply(const TrayUpdate& u);
  const TrayConfig config_;
  mutable std::mutex mu_;
  State state_;
  std::deque<std::pair<TrayUpdate, std::function<void(bool)>>> pending_;
};

class FakeShortcuts : public GlobalShortcuts {
 public:
  std::string register_shortcut(const std::string& accelerator,
                                std::function<void(ShortcutState)> handler) override;

  std::string fail_with;  // non-empty: registration fails with this text
  // Fires the handler of a registered accelerator; false when none is.
  bool fire(const std::string& accelerator, ShortcutState state);
  std::vector<std::string> registered() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::function<void(ShortcutState)>> handlers_;
};

class FakeNotifier : public Notifier {
 public:
  using Notifier::show;
  bool show(Notification notification) override;

  bool drop = false;  // show() reports the notification dropped
  std::vector<std::pair<std::string, std::string>> shown() const;  // title, body
  // Clicks the last notification shown; false when it offers no action.
  bool activate_last();

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::function<void()> last_action_;
};

class FakeInstanceServer : public InstanceServer {
 public:
  void listen(std::function<void(std::function<void()>)> post,
              std::function<void(std::vector<std::string>)> on_args) override;
  // A later launch with these arguments; false before listen().
  bool launch(std::vector<std::string> args);

 private:
  std::mutex mu_;
  std::function<void(std::function<void()>)> post_;
  std::function<void(std::vector<std::string>)> on_args_;
};

}  // namespace qlm::platform
