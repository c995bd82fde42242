/*
 * Fake desktop services that keep what the application asks of them and let a test drive the
 * desktop's side. FakeTray copies its config's icon, tooltip and per-item flags into a State. It
 * applies updates at once, or with `deferred` from a queue that apply_pending drains.
 * FakeShortcuts maps accelerators to the handlers that fire() calls, and FakeNotifier keeps the
 * shown titles and the last click action. FakeInstanceServer hands later launches to the poster
 * that listen() received. Each fake guards its state with its own mutex and runs callbacks after
 * releasing it.
 */
#include "platform/fake/fake_desktop.h"

#include <utility>

namespace qlm::platform {

// ---- FakeTray ----

FakeTray::FakeTray(TrayConfig config) : config_(std::move(config)) {
  state_.icon = config_.icon;
  state_.tooltip = config_.tooltip;
  for (const auto& item : config_.menu) {
    // Separators carry no state, and only check items get a checked entry. An update that sets the
    // check of any other id is therefore refused by apply().
    if (item.kind == TrayMenuItem::Kind::Separator) continue;
    state_.enabled[item.id] = item.enabled;
    if (item.kind == TrayMenuItem::Kind::Check) state_.checked[item.id] = item.checked;
  }
}

void FakeTray::update(TrayUpdate update, std::function<void(bool)> done) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only the `deferred` test is made under the lock. The update is applied outside it because
    // apply() takes the same non-recursive mutex.
    if (deferred) {
      pending_.emplace_back(std::move(update), std::move(done));
      return;
    }
  }
  bool ok = apply(update);
  if (done) done(ok);
}

size_t FakeTray::apply_pending(size_t max) {
  size_t n = 0;
  // Each item is taken under the lock, then applied and answered outside it, so a `done` callback
  // may call update() again. While `deferred` is still set, such a call queues behind the rest.
  while (n < max) {
    std::pair<TrayUpdate, std::function<void(bool)>> next;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (pending_.empty()) return n;
      next = std::move(pending_.front());
      pending_.pop_front();
    }
    bool ok = apply(next.first);
    if (next.second) next.second(ok);
    ++n;
  }
  return n;
}

bool FakeTray::apply(const TrayUpdate& u) {
  std::lock_guard<std::mutex> g(mu_);
  // Every check comes before any change, so a refused update leaves the state and `applied`
  // untouched. A single unknown id, e.g. a separator's, refuses the whole update.
  if (fail_updates || (u.icon && !u.icon->valid())) return false;
  for (const auto& [id, on] : u.checked)
    if (!state_.checked.count(id)) return false;
  for (const auto& [id, on] : u.enabled)
    if (!state_.enabled.count(id)) return false;
  if (u.icon) state_.icon = *u.icon;
  if (u.tooltip) state_.tooltip = *u.tooltip;
  for (const auto& [id, on] : u.checked) state_.checked[id] = on;
  for (const auto& [id, on] : u.enabled) state_.enabled[id] = on;
  ++state_.applied;
  return true;
}

FakeTray::State FakeTray::state() const {
  std::lock_guard<std::mutex> g(mu_);
  return state_;
}

void FakeTray::click(const std::string& id) {
  if (config_.on_menu) config_.on_menu(id);
}

void FakeTray::activate() {
  if (config_.on_activate) config_.on_activate();
}

void FakeTray::set_host(TrayHost host, const std::string& detail) {
  if (config_.on_host) config_.on_host(host, detail);
}

// ---- FakeShortcuts ----

std::string FakeShortcuts::register_shortcut(const std::string& accelerator,
                                             std::function<void(ShortcutState)> handler) {
  if (!fail_with.empty()) return fail_with;
  // `fail_with` takes precedence over the accelerator check, and a failed registration keeps no
  // handler.
  if (!gtk_accelerator(accelerator)) return "cannot read " + accelerator;
  std::lock_guard<std::mutex> g(mu_);
  handlers_[accelerator] = std::move(handler);
  return {};
}

bool FakeShortcuts::fire(const std::string& accelerator, ShortcutState state) {
  std::function<void(ShortcutState)> handler;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    // The handler is copied and called outside the lock, so it may register or fire shortcuts
    // itself.
    handler = it->second;
  }
  handler(state);
  return true;
}

std::vector<std::string> FakeShortcuts::registered() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out;
  for (const auto& [accel, handler] : handlers_) out.push_back(accel);
  return out;
}

// ---- FakeNotifier ----

bool FakeNotifier::show(Notification n) {
  std::lock_guard<std::mutex> g(mu_);
  if (drop) return false;
  shown_.emplace_back(n.title, n.body);
  // Each shown notification replaces the stored action, even with an empty one. A dropped
  // notification returns before this line and leaves the action as it was.
  last_action_ = std::move(n.on_activated);
  return true;
}

bool FakeNotifier::activate_last() {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The exchange empties the slot, so a second activate_last() returns false until another
    // notification is shown.
    action = std::exchange(last_action_, nullptr);
  }
  if (!action) return false;
  action();
  return true;
}

std::vector<std::pair<std::string, std::string>> FakeNotifier::shown() const {
  std::lock_guard<std::mutex> g(mu_);
  return shown_;
}

// ---- FakeInstanceServer ----

void FakeInstanceServer::listen(std::function<void(std::function<void()>)> post,
                                std::function<void(std::vector<std::string>)> on_args) {
  std::lock_guard<std::mutex> g(mu_);
  // Only the first listen() takes effect; later ones are ignored.
  if (post_) return;
  post_ = std::move(post);
  on_args_ = std::move(on_args);
}

bool FakeInstanceServer::launch(std::vector<std::string> args) {
  std::function<void(std::function<void()>)> post;
  std::function<void(std::vector<std::string>)> on_args;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!post_) return false;
    post = post_;
    on_args = on_args_;
  }
  // The handler is not called here: it runs inside the task given to the poster, where a later
  // launch would arrive.
  post([on_args, args = std::move(args)]() mutable { on_args(std::move(args)); });
  return true;
}

}  // namespace qlm::platform
