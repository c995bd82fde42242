/*
 * Connects the updater to the application. Update owns the HTTP client, the sleeper, the cancel
 * source and the notice thread, and it serves as the updater's restart requester and notifier by
 * forwarding to the hooks, each of which may be empty.
 */
#include "update/update.h"

#include "base/log.h"
#include "base/thread.h"
#include "update/install.h"

namespace qlm::update {

// hooks_ and client_ are declared before updater_, so they are already constructed when it takes
// references to them; reordering the members would hand it unconstructed objects.
Update::Update(UpdaterConfig config, UpdateHooks hooks)
    : hooks_(std::move(hooks)), updater_(std::move(config), client_, hooks_.read_channel, *this) {}

Update::~Update() {
  // Cancelling first wakes the loop's sleep so the join below returns promptly. The thread
  // captures this, so it must end before the members are destroyed.
  stop();
  if (notice_.joinable()) notice_.join();
}

void Update::start_notice() {
  if (notice_.joinable()) return;
  const CancelToken token = stop_.token();
  const std::string err = spawn_joinable_thread(
      notice_, "update-notice", [this, token] { updater_.update_notice_loop(sleeper_, *this, token); });
  if (!err.empty()) log_line("[update] 没能启动检查新版本的线程：" + err);
}

void Update::stop() { stop_.cancel_for_good(); }

void Update::request_restart(const std::filesystem::path& executable) {
  if (hooks_.restart_into) hooks_.restart_into(executable);
}

void Update::announce(const std::string& title, const std::string& body) {
  if (hooks_.announce) hooks_.announce(title, body);
}

void confirm_and_clean_up(const std::filesystem::path& executable) {
  // executable is copied into the task, which runs on its own thread after this function returns.
  run_off_main_thread("update-cleanup", [executable] {
    if (confirm_started(executable) == Confirmation::TooLate)
      log_line("[update] 没能把这个版本设为当前版本：试用已结束，或 current 改不了");
    // Only a version `current` leads to clears the others away.
    if (auto layout = InstallLayout::discover(executable)) remove_previous_versions(*layout);
  });
}

}  // namespace qlm::update
