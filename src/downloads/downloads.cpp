/*
 * Routes the main window's downloads into the user's folders. A request gets a free name in the
 * Downloads folder, or in the private fallback folder when that fails, plus a hidden staging
 * directory made beside it. The run is recorded in running_ under mu_, so no two downloads pick
 * the same name. Progress reports reset the stall clock, and a watcher thread cancels downloads
 * that have stalled. A finish report moves the staged file into place with place_file. A stalled
 * id is moved from running_ to stalled_, so the engine's later finish report for it shows no
 * second notice.
 */
#include "downloads/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "downloads/folders.h"
#include "downloads/naming.h"

namespace qlm::downloads {

namespace {

namespace fs = std::filesystem;

// Hidden, so a file manager open on the folder does not show work in
// progress.
constexpr const char* kStagingPrefix = ".quillmarsh-helper-";
// mkdtemp replaces the six X's in place. The prefix must match kStagingPrefix, or
// remove_stale_staging would never find these directories.
constexpr const char* kStagingTemplate = ".quillmarsh-helper-XXXXXX";

// These errno values mean the file system or the situation allows no hard link. place_file then
// falls back to an exclusive create plus rename; any other errno ends the placement.
bool no_hard_links(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == EMLINK || err == ENOSYS;
}

// The folder is there (made when missing, its parent must exist) and is a
// directory; a link to one is the user's own choice and followed.
bool usable_folder(const fs::path& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  // Only a missing folder is made, and EEXIST covers one created meanwhile. The second stat
  // rejects a non-directory that appeared in between.
  if (errno != ENOENT || (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)) return false;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The bare file name of the engine's path for the notice, made printable; empty when the engine
// gave no path.
std::string name_of(const std::optional<std::string>& path) {
  return path ? utf8_lossy(fs::path(*path).filename().string()) : std::string();
}

}  // namespace

std::string saved_text(const fs::path& folder, bool downloads_folder, const std::string& name) {
  if (downloads_folder) return kSavedToDownloads + name;
  return "已保存到「" + utf8_lossy(folder.string()) + "」：" + name;
}

std::optional<std::string> place_file(const fs::path& staged, const fs::path& folder, const std::string& name,
                                      const std::string& preferred,
                                      const std::function<bool(const std::string&)>& reserved, bool hard_links) {
  // The reserved name is kept unless another running download now claims it or an entry has
  // appeared there since the request.
  std::optional<std::string> candidate = preferred;
  if ((reserved && reserved(preferred)) || !nothing_at(folder / preferred))
    candidate = free_name(folder, name, reserved);
  // Each taken name costs one try, so at most kMaxNumbered + 1 tries are made; free_name yields
  // none once every candidate is taken.
  for (int tries = 0; candidate && tries <= kMaxNumbered; ++tries) {
    const fs::path target = folder / *candidate;
    if (hard_links) {
      // link() never replaces and never follows a link at the target.
      if (::link(staged.c_str(), target.c_str()) == 0) {
        ::unlink(staged.c_str());
        return candidate;
      }
      // The name was taken between the check and the link, so the next free candidate is tried.
      if (errno == EEXIST) {
        candidate = free_name(folder, name, reserved);
        continue;
      }
      if (!no_hard_links(errno)) return std::nullopt;
      // Cleared so later tries go straight to the exclusive create.
      hard_links = false;
    }
    // O_EXCL with O_NOFOLLOW fails on any entry at the name, a dangling symbolic link included.
    // The empty entry is then the placeholder that rename replaces.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno != EEXIST) return std::nullopt;
      candidate = free_name(folder, name, reserved);
      continue;
    }
    ::close(fd);
    // Replaces only the entry just created; rename() never follows a link.
    if (::rename(staged.c_str(), target.c_str()) == 0) return candidate;
    ::unlink(target.c_str());
    // The placeholder is removed, and the staged file stays where it was.
    return std::nullopt;
  }
  return std::nullopt;
}

DownloadsEnv DownloadsEnv::from_environment() {
  DownloadsEnv env;
  env.downloads_dir = [] { return user_downloads_dir(FolderSources::from_environment()); };
  env.fallback_dir = [] { return private_temp_dir(FolderSources::from_environment()); };
  return env;
}

void remove_stale_staging(const FolderSources& sources) {
  std::vector<fs::path> folders;
  if (auto dir = user_downloads_dir(sources)) folders.push_back(*dir);
  // Only the private folder as private_temp_dir would use it; none is made.
  if (!sources.tmp_root.empty()) {
    // Built the way private_temp_dir names it. lstat rejects a symbolic link, and the folder must
    // be ours with no group or other permission bits.
    const fs::path dir = fs::path(sources.tmp_root) / ("quillmarsh-helper-" + std::to_string(sources.uid));
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == sources.uid && (st.st_mode & 077) == 0)
      folders.push_back(dir);
  }
  for (const auto& folder : folders) {
    if (const size_t n = remove_unused_work_dirs(folder, kStagingPrefix, kStaleStagingAge))
      log_line("[download] 删掉了 " + std::to_string(n) + " 个没下载完的临时文件夹");
  }
}

Downloads::Downloads(DownloadsEnv env) : env_(std::move(env)) {}

// stopping_ is set under mu_ so the watcher's wait predicates see it. The join comes before
// running_ is walked, and leftover staging directories are removed without telling the engine.
Downloads::~Downloads() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  std::error_code ec;
  for (auto& [id, r] : running_) fs::remove_all(r.staging, ec);
}

std::chrono::steady_clock::time_point Downloads::now() const {
  return env_.now ? env_.now() : std::chrono::steady_clock::now();
}

size_t Downloads::running() const {
  std::lock_guard<std::mutex> g(mu_);
  return running_.size();
}

// The caller holds mu_.
bool Downloads::reserved(const fs::path& folder, const std::string& name, uint64_t except) const {
  for (const auto& [id, r] : running_)
    if (id != except && r.name == name && r.folder == folder) return true;
  return false;
}

std::optional<std::string> Downloads::start_in(const platform::DownloadRequest& request, const fs::path& folder,
                                               bool downloads_folder, const std::string& name, bool& all_taken) {
  std::lock_guard<std::mutex> g(mu_);
  // The request's own id is excluded, so only other running downloads can block a name.
  auto chosen = free_name(folder, name, [&](const std::string& n) { return reserved(folder, n, request.id); });
  if (!chosen) {
    all_taken = true;
    return std::nullopt;
  }
  std::string staging = (folder / kStagingTemplate).string();
  if (!::mkdtemp(staging.data())) return std::nullopt;
  // The mark keeps remove_stale_staging in another start from deleting this directory while it is
  // used; a failed mark is only logged.
  UniqueFd in_use = mark_in_use(staging);
  if (in_use.get() < 0) log_line("[download] 临时文件夹没能标记为使用中");
  running_[request.id] =
      Running{folder, downloads_folder, name, *chosen, staging, std::move(in_use), now(), request.cancel};
  watch_cv_.notify_all();
  // The engine writes inside the staging directory; the file reaches its final name only in
  // on_finished.
  return (fs::path(staging) / *chosen).string();
}

void Downloads::start_watcher() {
  // Started once and kept until the destructor.
  if (watcher_.joinable()) return;
  if (!spawn_joinable_thread(watcher_, "download-watch", [this] { watch(); }).empty())
    log_line("[download] 没能启动检查下载进度的线程");
}

void Downloads::watch() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // Asleep while nothing runs.
    watch_cv_.wait(lk, [this] { return stopping_ || !running_.empty(); });
    // The first wait sleeps until a download exists. This one waits stall_check but returns early
    // on stopping_, and the lock is dropped because cancel_stalled takes mu_ itself.
    if (watch_cv_.wait_for(lk, env_.stall_check, [this] { return stopping_; })) break;
    lk.unlock();
    cancel_stalled();
    lk.lock();
  }
}

void Downloads::cancel_stalled() {
  std::vector<Running> stalled;
  {
    std::lock_guard<std::mutex> g(mu_);
    const auto t = now();
    for (auto it = running_.begin(); it != running_.end();) {
      // With kStallLimit of 5 minutes, a download last heard from 4:59 ago is kept and one 5:00
      // ago is cancelled.
      if (t - it->second.last_progress < kStallLimit) {
        ++it;
        continue;
      }
      stalled_.insert(it->first);
      // When the cap is passed, the smallest id is forgotten, and its late finish report would
      // then show a notice of its own.
      if (stalled_.size() > kMaxRunning) stalled_.erase(stalled_.begin());
      stalled.push_back(std::move(it->second));
      it = running_.erase(it);
    }
  }
  for (auto& r : stalled) {
    log_line("[download] 下载 " + std::to_string(kStallLimit.count()) + " 分钟没有收到数据，取消了");
    // The engine's cancel and the notice run outside mu_.
    if (r.cancel) r.cancel();
    std::error_code ec;
    fs::remove_all(r.staging, ec);
    show(kNotFinished + r.name);
  }
}

void Downloads::on_progress(uint64_t id) {
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = running_.find(id); it != running_.end()) it->second.last_progress = now();
}

std::optional<std::string> Downloads::on_request(const platform::DownloadRequest& request) {
  const std::string name = download_name(request.suggested_name, request.url);
  if (running() >= kMaxRunning) {
    log_line("[download] 同时进行的下载太多，取消了一个");
    show(kNotFinished + name);
    return std::nullopt;
  }
  bool all_taken = false;
  // The Downloads folder is tried first, and usable_folder may create it.
  if (auto dir = env_.downloads_dir ? env_.downloads_dir() : std::nullopt; dir && usable_folder(*dir)) {
    if (auto dest = start_in(request, *dir, true, name, all_taken)) {
      start_watcher();
      return dest;
    }
  }
  // When every name is taken in the Downloads folder, the fallback folder is not tried.
  if (!all_taken) {
    if (auto dir = env_.fallback_dir ? env_.fallback_dir() : std::nullopt) {
      if (auto dest = start_in(request, *dir, false, name, all_taken)) {
        start_watcher();
        return dest;
      }
    }
  }
  log_line(all_taken ? "[download] 同名文件已有 1000 个，取消了下载" : "[download] 没有能保存下载的文件夹，取消了下载");
  show(kNotFinished + name);
  return std::nullopt;
}

void Downloads::on_finished(const platform::DownloadFinish& finish) {
  std::optional<Running> r;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (auto it = running_.find(finish.id); it != running_.end()) {
      r = std::move(it->second);
      running_.erase(it);
    } else if (stalled_.erase(finish.id) > 0) {
      return;  // its notice was shown when it was cancelled
    }
  }
  if (!r) {
    const std::string name = name_of(finish.path);
    show(finish.success ? kSavedToDownloads + name : kNotFinished + name);
    return;
  }
  std::optional<std::string> placed;
  if (finish.success) {
    // The entry was erased above, so place_file checks whether another download reserved r->name
    // meanwhile. The callback takes mu_ because place_file runs without it.
    placed = place_file(r->staging / r->name, r->folder, r->base, r->name, [&](const std::string& n) {
      std::lock_guard<std::mutex> g(mu_);
      return reserved(r->folder, n, finish.id);
    });
    if (!placed) log_line("[download] 下载好的文件没能放进文件夹");
  }
  std::error_code ec;
  // The staging directory goes in every case, with the staged file too when placement failed.
  fs::remove_all(r->staging, ec);
  show(placed ? saved_text(r->folder, r->downloads_folder, *placed) : kNotFinished + r->name);
}

void Downloads::show(const std::string& body) {
  if (env_.notify) env_.notify(kNotificationTitle, body);
}

}  // namespace qlm::downloads
