#include "update/trial.h"

#include <unistd.h>

#include <algorithm>
#include <variant>

#include "base/log.h"
#include "base/process.h"
#include "update/install.h"

namespace qlm::update {

namespace fs = std::filesystem;

namespace {

// How often the watcher looks for the confirmation; the new version's end
// wakes it at once.
constexpr std::chrono::milliseconds kLookEvery{100};

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// So that the same version is not offered again, and the user not led into
// the same failure.
void mark_rolled_back(const fs::path& root, const std::string& version) {
  if (int err = remember_rolled_back(root, version); err != 0)
    log_line("[update] 没能记下回退的版本 " + version + "：" + os_error_text(err));
}

}  // namespace

TrialOutcome watch_trial(const fs::path& executable, const std::vector<std::string>& args,
                         std::chrono::milliseconds bound, const TrialClock& now) {
  const auto deadline = now() + bound;
  const auto layout = InstallLayout::discover(executable);
  if (!layout) return TrialOutcome::NoTrial;
  const auto version = version_on_trial(*layout);
  if (!version) return TrialOutcome::NoTrial;
  const std::string back = "，继续用 " + layout->current;

  auto spawned = spawn_sharing_streams((layout->root / *version / kExecutableName).string(), args);
  if (const auto* err = std::get_if<std::string>(&spawned)) {
    end_trial(layout->root);
    mark_rolled_back(layout->root, *version);
    log_line("[update] 新版本 " + *version + " 无法执行（" + *err + "）" + back);
    return TrialOutcome::RolledBack;
  }
  const SpawnedProcess child = std::get<SpawnedProcess>(spawned);

  std::string why;
  for (;;) {
    if (current_version(layout->root) == *version) {
      close_fd(child.pidfd);
      return TrialOutcome::Confirmed;
    }
    int status = 0, err = 0;
    if (peek_child(child.pid, status, err) != ChildState::Running) {
      why = "没启动完就结束了（" + exit_status_text(status) + "）";
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now());
    if (left <= std::chrono::milliseconds(0)) {
      why = "没在 " + std::to_string(bound.count() / 1000) + " 秒内启动完";
      break;
    }
    wait_process_end(child.pidfd, std::min(left, kLookEvery));
  }
  // A confirmation that came first stands; after this one it fails.
  if (!end_trial(layout->root) && current_version(layout->root) == *version) {
    close_fd(child.pidfd);
    return TrialOutcome::Confirmed;
  }
  kill_group_and_reap(child.pid);
  close_fd(child.pidfd);
  mark_rolled_back(layout->root, *version);
  log_line("[update] 新版本 " + *version + " " + why + back);
  return TrialOutcome::RolledBack;
}

}  // namespace qlm::update
