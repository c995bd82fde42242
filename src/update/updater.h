// Self-update: checking the channel's feed, the update held for the settings
// page, installing it, and the background notice of new versions.
//
// Everything outside (the HTTP client, the settings, the notification, the
// restart, the sleeps) comes in through the small interfaces below.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "update/download.h"
#include "update/feed.h"
#include "update/unpack.h"

namespace qlm::update {

inline constexpr const char* kBadFeedAddressText = "更新地址无效";
inline constexpr const char* kNoUpdaterText = "没能检查更新";
inline constexpr const char* kCheckFailedText = "没能检查更新，请检查网络后重试";
inline constexpr const char* kCheckFirstText = "请先检查更新";
inline constexpr const char* kInstallFailedText = "更新没有完成，请稍后再试";
inline constexpr const char* kNotUpdatableText = "这个安装位置不能自动更新，请用安装它的方式更新";
inline constexpr const char* kNoticeTitle = "溪石舟";

// "新版本 <version> 可以更新了，在「这台电脑 → 设置」里更新。"
std::string notice_body(const std::string& version_text);

inline constexpr std::chrono::seconds kFirstNoticeDelay{60};
inline constexpr std::chrono::seconds kNoticeInterval{21600};

struct UpdaterConfig {
  std::string update_host;      // https origin of the update host
  std::string public_key;       // the compiled-in key: base64 of the key file
  std::string running_version;  // "0.3.6"
  std::string arch = std::string(host_arch());
  // The running executable's real path (/proc/self/exe); it locates the
  // installed layout.
  std::filesystem::path executable;
  // Parent of the private (0700) download directories; empty: $TMPDIR or
  // /tmp.
  std::filesystem::path temp_dir;
  DownloadLimits feed_limits{kMaxFeedBytes, std::chrono::seconds(30)};
  DownloadLimits package_limits{256ull * 1024 * 1024, std::chrono::minutes(15)};
  UnpackLimits unpack_limits;
};

// A download directory younger than this is never taken for a stale one:
// it may be between its creation and its mark.
inline constexpr std::chrono::seconds kStaleDownloadDirAge{60};

// Where installs make their download directories: `temp_dir`, else $TMPDIR
// or /tmp; empty when that is not an absolute path. Reads the environment.
std::filesystem::path download_dir_parent(const UpdaterConfig& config);

// Removes the download directories (quillmarsh-update-XXXXXX) in `parent`
// that installs cut short by a crash or a kill left: only this user's
// directories, never a link, never one an install of any process still
// uses (marked in use while it runs). The number removed. Blocking.
size_t remove_stale_download_dirs(const std::filesystem::path& parent);

// Ends the process through the application's Exit handling and starts
// `executable` in its place. Called from a task, never the main thread.
class RestartRequester {
 public:
  virtual ~RestartRequester() = default;
  virtual void request_restart(const std::filesystem::path& executable) = 0;
};

class UpdateNotifier {
 public:
  virtual ~UpdateNotifier() = default;
  // A system notification of the application's own: a failure to show it is
  // ignored, and it takes the notification slot without a route to open.
  virtual void announce(const std::string& title, const std::string& body) = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // False when `cancel` was cancelled before the time was up.
  virtual bool sleep_for(std::chrono::seconds duration, const CancelToken& cancel) = 0;
};

// Sleeps on the calling thread; cancelling wakes it at once.
class TokenSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::seconds duration, const CancelToken& cancel) override;
};

// The update last found, for the settings page and the installer. The lock
// is held only to copy the value in or out.
class PendingUpdate {
 public:
  std::optional<Release> get() const;
  void set(std::optional<Release> release);
  std::optional<Release> take();
  bool holds_version(const std::string& version_text) const;

 private:
  mutable std::mutex mu_;
  std::optional<Release> release_;
};

// {"version": …, "notes": … or null}, or null without a release.
nlohmann::ordered_json update_info_json(const std::optional<Release>& release);

// An update (or none), or the text to answer.
using CheckResult = std::variant<std::optional<Release>, std::string>;

class Updater {
 public:
  // `read_channel` copies `update_channel` out of the settings (under their
  // lock) at every check.
  Updater(UpdaterConfig config, Downloader& downloader, std::function<std::string()> read_channel,
          RestartRequester& restarter);

  // The feed of the current channel: a strictly newer release for this
  // architecture, none, or the failure text. The version a rollback left
  // (install.h) counts as none. An executable outside a user install
  // (install.h) asks nothing and answers that it cannot update.
  CheckResult check_for_update(const CancelToken& cancel);

  // Command bodies. check_update answers UpdateInfo or null, or the text.
  std::variant<nlohmann::ordered_json, std::string> check_update(const CancelToken& cancel);
  nlohmann::ordered_json pending_update() const;
  // Nullopt when the new version is in place and the restart was requested
  // (the command then does not answer); otherwise the text to answer.
  std::optional<std::string> install_update(const CancelToken& cancel);

  // First check a minute after start, then six hours after each check; one
  // notice per version held. Returns only when `cancel` is cancelled.
  void update_notice_loop(Sleeper& sleeper, UpdateNotifier& notifier, const CancelToken& cancel);

  PendingUpdate& pending() { return pending_; }
  const UpdaterConfig& config() const { return config_; }

 private:
  // The installed version stays untouched on every failure.
  bool install(const Release& release, const CancelToken& cancel);

  const UpdaterConfig config_;
  Downloader& downloader_;
  const std::function<std::string()> read_channel_;
  RestartRequester& restarter_;
  PendingUpdate pending_;
  // One install at a time; stays set once a new version is in place.
  std::atomic<bool> installing_{false};
};

}  // namespace qlm::update
