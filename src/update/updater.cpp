/*
 * Checks the update feed and installs a release. check_for_update downloads the feed, keeps only a
 * release that is newer than the running version and was not rolled back here, and tags it with
 * the channel read for that check. check_update and update_notice_loop store the result in a
 * mutex-guarded PendingUpdate. install_update takes it out, and install verifies the signature's
 * trusted comment against the release label before downloading the package into a fresh temporary
 * directory. It then verifies the file, installs it, and requests a restart into the new
 * executable.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/file.h"
#include "base/io.h"
#include "base/log.h"
#include "update/install.h"
#include "update/minisign.h"

namespace qlm::update {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDownloadDirPrefix = "quillmarsh-update-";

class ScopedDir {
 public:
  // A fresh directory only this user can enter (mkdtemp makes it 0700),
  // marked in use while it lives.
  explicit ScopedDir(const fs::path& parent) {
    std::string tmpl = (parent / (std::string(kDownloadDirPrefix) + "XXXXXX")).string();
    // On failure path_ stays empty, so ok() is false and the destructor removes nothing.
    if (!::mkdtemp(tmpl.data())) return;
    path_ = tmpl;
    in_use_ = mark_in_use(path_);
  }
  // The destructor body runs before the members are destroyed, so the tree is removed while
  // in_use_ still marks it. Removal errors are ignored.
  ~ScopedDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScopedDir(const ScopedDir&) = delete;
  ScopedDir& operator=(const ScopedDir&) = delete;
  bool ok() const { return !path_.empty(); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  UniqueFd in_use_;
};


bool download_to(Downloader& downloader, const std::string& url, const DownloadLimits& limits,
                 const CancelToken& cancel, const fs::path& file) {
  // O_EXCL with O_NOFOLLOW only ever creates a new file, never writing into an existing one or
  // through a link. A failed write makes the chunk callback return false.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const auto status =
      downloader.get(url, limits, cancel, [fd](std::string_view chunk) { return write_all(fd, chunk) == 0; });
  // The close result counts too, so a failed close makes the download fail even when every write
  // succeeded.
  const bool closed = ::close(fd) == 0;
  return status == DownloadStatus::Ok && closed;
}

}  // namespace

fs::path download_dir_parent(const UpdaterConfig& config) {
  // A relative configured directory, or a system temp directory that is unavailable or relative,
  // yields an empty path. install and remove_stale_download_dirs treat an empty path as no place
  // to download.
  if (!config.temp_dir.empty()) return config.temp_dir.is_absolute() ? config.temp_dir : fs::path();
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  return ec || !dir.is_absolute() ? fs::path() : dir;
}

size_t remove_stale_download_dirs(const fs::path& parent) {
  if (parent.empty()) return 0;
  const size_t n = remove_unused_work_dirs(parent, kDownloadDirPrefix, kStaleDownloadDirAge);
  if (n > 0) log_line("[update] 删掉了 " + std::to_string(n) + " 个没装完的更新下载的临时文件夹");
  return n;
}

std::string notice_body(const std::string& version_text) {
  return "新版本 " + version_text + " 可以更新了，在「这台电脑 → 设置」里更新。";
}

bool TokenSleeper::sleep_for(std::chrono::seconds duration, const CancelToken& cancel) {
  // Returns false when the token is cancelled during the wait, which ends update_notice_loop, and
  // true once the full duration has passed.
  return !cancel.wait_for(duration);
}

std::optional<Release> PendingUpdate::get() const {
  std::lock_guard<std::mutex> lk(mu_);
  return release_;
}

void PendingUpdate::set(std::optional<Release> release) {
  std::lock_guard<std::mutex> lk(mu_);
  release_ = std::move(release);
}

std::optional<Release> PendingUpdate::take() {
  std::lock_guard<std::mutex> lk(mu_);
  // A moved-from optional is still engaged, so reset is needed to clear it; after take, get
  // returns nullopt.
  auto out = std::move(release_);
  release_.reset();
  return out;
}

bool PendingUpdate::holds_version(const std::string& version_text) const {
  std::lock_guard<std::mutex> lk(mu_);
  return release_ && release_->version_text == version_text;
}

nlohmann::ordered_json update_info_json(const std::optional<Release>& release) {
  if (!release) return nullptr;
  nlohmann::ordered_json j;
  j["version"] = release->version_text;
  // Absent notes become JSON null, so the key is always present in the object.
  j["notes"] = release->notes ? nlohmann::ordered_json(*release->notes) : nlohmann::ordered_json(nullptr);
  return j;
}

Updater::Updater(UpdaterConfig config, Downloader& downloader, std::function<std::string()> read_channel,
                 RestartRequester& restarter)
    : config_(std::move(config)),
      downloader_(downloader),
      read_channel_(std::move(read_channel)),
      restarter_(restarter) {}

CheckResult Updater::check_for_update(const CancelToken& cancel) {
  const std::string channel = read_channel_();
  const auto url = feed_url(config_.update_host, channel);
  if (!url) return std::string(kBadFeedAddressText);
  // The refusals come in a fixed order: a bad feed address, then an unusable running version or
  // key, then a layout that cannot be updated, all before the feed is fetched.
  const auto running = Version::parse(config_.running_version);
  if (!running || !PublicKey::parse_base64(config_.public_key)) return std::string(kNoUpdaterText);
  // A package's copy or a build directory is updated the way it came; an
  // offer it could never install would only mislead.
  const auto layout = InstallLayout::discover(config_.executable);
  if (!layout) return std::string(kNotUpdatableText);

  std::string body;
  const auto status = downloader_.get(*url, config_.feed_limits, cancel, [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  if (status != DownloadStatus::Ok) return std::string(kCheckFailedText);
  auto parsed = parse_feed(body, config_.arch);
  if (std::holds_alternative<FeedError>(parsed)) return std::string(kCheckFailedText);
  auto& release = std::get<std::optional<Release>>(parsed);
  // Example: a feed offering 1.4.0 to a running 1.4.0 is dropped, and so is 1.5.0 if 1.5.0 was the
  // version rolled back here.
  if (release && !is_newer(release->version, *running)) release.reset();
  // A version that was rolled back here would fail the same way again.
  if (release && rolled_back_version(layout->root) == release->version_text) release.reset();
  // The channel read now travels with the release, so install checks the signature against the
  // channel the feed was fetched for, even if the setting changes in between.
  if (release) release->channel = channel;
  return std::move(release);
}

std::variant<nlohmann::ordered_json, std::string> Updater::check_update(const CancelToken& cancel) {
  auto result = check_for_update(cancel);
  if (auto* text = std::get_if<std::string>(&result)) return std::move(*text);
  auto& release = std::get<std::optional<Release>>(result);
  auto info = update_info_json(release);
  // A check that finds nothing also clears the pending release, so install_update will then ask
  // for a new check.
  pending_.set(std::move(release));
  return info;
}

nlohmann::ordered_json Updater::pending_update() const { return update_info_json(pending_.get()); }

std::optional<std::string> Updater::install_update(const CancelToken& cancel) {
  // Taken for good: after a failure the page has to check again.
  auto release = pending_.take();
  if (!release) return std::string(kCheckFirstText);
  bool expected = false;
  // Only one install runs at a time. The flag is reset only on failure, so after a successful
  // install, which requests a restart, later attempts are refused.
  if (!installing_.compare_exchange_strong(expected, true)) return std::string(kInstallFailedText);
  if (!install(*release, cancel)) {
    installing_ = false;
    return std::string(kInstallFailedText);
  }
  return std::nullopt;
}

bool Updater::install(const Release& release, const CancelToken& cancel) {
  const auto layout = InstallLayout::discover(config_.executable);
  const auto key = PublicKey::parse_base64(config_.public_key);
  const auto sig = Signature::parse(release.signature);
  if (!layout || !key || !sig) return false;
  // The feed is not signed; the trusted comment is. A package relabelled as
  // newer than it is, or signed for another architecture or channel, must
  // not install.
  if (verify_trusted_comment(*sig, *key) ||
      check_release_label(sig->trusted_comment, {release.version_text, config_.arch, release.channel})) {
    return false;
  }

  // Signature and label are checked before any download, so a relabelled entry costs no transfer.
  // The package is verified after download, inside the ScopedDir that removes it when install
  // returns.
  const fs::path temp_dir = download_dir_parent(config_);
  if (temp_dir.empty()) return false;
  ScopedDir dir(temp_dir);
  if (!dir.ok()) return false;
  const fs::path package = dir.path() / "package.tar.gz";
  if (!download_to(downloader_, release.url, config_.package_limits, cancel, package)) return false;
  if (verify_file(package, *sig, *key)) return false;
  // Cancellation is checked once more just before install_package, the step that changes the
  // install layout.
  if (cancel.cancelled()) return false;

  auto installed = install_package(*layout, package, release.version_text, config_.unpack_limits);
  if (std::holds_alternative<InstallError>(installed)) return false;
  // The path is the new version's executable, as returned by install_package.
  restarter_.request_restart(std::get<fs::path>(installed));
  return true;
}

void Updater::update_notice_loop(Sleeper& sleeper, UpdateNotifier& notifier, const CancelToken& cancel) {
  // This first wait, and every later one, ends the loop when the token is cancelled.
  if (!sleeper.sleep_for(kFirstNoticeDelay, cancel)) return;
  while (true) {
    auto result = check_for_update(cancel);
    // Only a found release updates pending_; a failed or empty check leaves the earlier one in
    // place. The notice is shown only when pending_ holds a different version, so each version is
    // announced once while it stays pending.
    if (auto* release = std::get_if<std::optional<Release>>(&result); release && *release) {
      if (!pending_.holds_version((*release)->version_text)) {
        notifier.announce(kNoticeTitle, notice_body((*release)->version_text));
      }
      pending_.set(std::move(*release));
    }
    if (!sleeper.sleep_for(kNoticeInterval, cancel)) return;
  }
}

}  // namespace qlm::update
