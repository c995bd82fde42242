// The self-update subsystem as the application runs it: the updater on the
// application's HTTP client, the background notice of new versions, and the
// clean-up after an update has started.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "update/download.h"
#include "update/updater.h"

namespace qlm::update {

// What the subsystem asks of the rest of the application.
struct UpdateHooks {
  // A copy of the settings' `update_channel`, taken at every check.
  std::function<std::string()> read_channel;
  // Ends the event loop through its Exit handling; `executable` then starts
  // in place of this process. Called from a task.
  std::function<void(const std::filesystem::path& executable)> restart_into;
  // A notification of the application's own (no console route).
  std::function<void(const std::string& title, const std::string& body)> announce;
};

class Update : private RestartRequester, private UpdateNotifier {
 public:
  Update(UpdaterConfig config, UpdateHooks hooks);
  // Stops the notice task and waits for it.
  ~Update() override;
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

  Updater& updater() { return updater_; }

  // Starts the update-notice task on thread "update-notice"; later calls do
  // nothing.
  void start_notice();
  // Ends the notice task's sleep and check at once (exit).
  void stop();

 private:
  void request_restart(const std::filesystem::path& executable) override;
  void announce(const std::string& title, const std::string& body) override;

  const UpdateHooks hooks_;
  NetDownloader client_;
  Updater updater_;
  TokenSleeper sleeper_;
  CancelSource stop_;
  std::thread notice_;
};

// Once setup has finished, on a thread of its own ("update-cleanup"): an
// update on trial marks itself good (it becomes `current`, trial.h), then
// the versions and unfinished installs that earlier updates left beside the
// running executable go. Nothing happens outside the install layout.
void confirm_and_clean_up(const std::filesystem::path& executable);

}  // namespace qlm::update
