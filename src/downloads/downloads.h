// Window "main"'s downloads: saved without asking into the Downloads folder
// under a name nothing there has, with a notification when each one ends.
//
// The engine writes a download into a private directory of its own (0700,
// made beside the destination so the file can be moved by a link); only
// the finished file is put in place, by one exclusive link that fails on
// anything already at that name, a dangling symbolic link included. So
// nothing is ever replaced or written through a link in the user's folder,
// and a half-written file never shows under its final name.
//
// A download that receives nothing for kStallLimit is cancelled, so one the
// server or the network left hanging gives its slot back. Private
// directories that a crash or a quit left behind go at the next start
// (remove_stale_staging); the one of a running download is marked in use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "base/io.h"
#include "downloads/folders.h"
#include "platform/platform.h"

namespace qlm::downloads {

inline constexpr const char* kNotificationTitle = "溪石舟";
// Shown before the name: the Downloads folder's own text, or the folder used
// instead of it.
inline constexpr const char* kSavedToDownloads = "已保存到「下载」：";
inline constexpr const char* kNotFinished = "下载没有完成：";
// More downloads at once than this are cancelled: a page cannot pile up
// reservations and private directories without end.
inline constexpr size_t kMaxRunning = 64;
// A download that has received no byte for this long is cancelled, with the
// notice of a failed one. Far beyond a hiccup of the network or a server
// preparing the rest, and beyond the idle limit of servers and proxies, so
// such a download is dead; short enough that hanging ones never pile up
// into kMaxRunning. The clock stands still while the computer sleeps.
inline constexpr std::chrono::minutes kStallLimit{5};
// How often running downloads are looked at for that.
inline constexpr std::chrono::seconds kStallCheck{30};
// A private directory younger than this is never taken for a stale one: it
// may be between its creation and its mark.
inline constexpr std::chrono::seconds kStaleStagingAge{60};

// "已保存到「<folder>」：" for a folder other than the Downloads folder.
std::string saved_text(const std::filesystem::path& folder, bool downloads_folder, const std::string& name);

// Moves the finished file `staged` into `folder` under `preferred`, or when
// something took that name meanwhile under the first free candidate of
// `name`, never replacing anything. The name used; none when every
// candidate is taken or the move fails (`staged` is then left where it is).
// By a hard link; where the file system has none (or `hard_links` is false),
// by claiming the name with an exclusive create and renaming the file over
// that new entry.
std::optional<std::string> place_file(const std::filesystem::path& staged, const std::filesystem::path& folder,
                                      const std::string& name, const std::string& preferred,
                                      const std::function<bool(const std::string&)>& reserved,
                                      bool hard_links = true);

struct DownloadsEnv {
  // The user's Downloads folder, when one is known (it is created when
  // missing).
  std::function<std::optional<std::filesystem::path>()> downloads_dir;
  // The private folder used when the Downloads folder cannot be.
  std::function<std::optional<std::filesystem::path>()> fallback_dir;
  // Shows a notification, from any thread; a failure is ignored.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The clock of kStallLimit; empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // How often the watcher looks for stalled downloads (kStallCheck).
  std::chrono::milliseconds stall_check = kStallCheck;
  // The production folders and notifier: downloads_dir and fallback_dir from
  // the environment, `notify` left to the caller.
  static DownloadsEnv from_environment();
};

// Removes the private directories of downloads that no process runs any
// more from the Downloads folder and from the private folder in the
// temporary directory (when it is there and ours): a crash or a quit during
// a download leaves one behind. Blocking: never on the main thread.
void remove_stale_staging(const FolderSources& sources);

class Downloads {
 public:
  explicit Downloads(DownloadsEnv env);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The hooks of window "main" (main thread). A request answers where the
  // engine is to write, or nothing to cancel the download.
  std::optional<std::string> on_request(const platform::DownloadRequest& request);
  void on_progress(uint64_t id);
  void on_finished(const platform::DownloadFinish& finish);

  // Cancels the downloads that have received nothing for kStallLimit: their
  // slots and names are free at once, their private directories go, and the
  // engine is told to stop. The watcher calls it every `stall_check` while
  // downloads run.
  void cancel_stalled();

  // Downloads requested and not finished.
  size_t running() const;

 private:
  struct Running {
    std::filesystem::path folder;
    bool downloads_folder = false;
    std::string base;                  // the download's name
    std::string name;                  // the candidate of it reserved in `folder`
    std::filesystem::path staging;     // the private directory
    UniqueFd in_use;                   // its mark (mark_in_use)
    std::chrono::steady_clock::time_point last_progress;
    std::function<void()> cancel;      // the engine's
  };

  // A name in `folder` claimed by a running download other than `except`.
  bool reserved(const std::filesystem::path& folder, const std::string& name, uint64_t except) const;
  std::optional<std::string> start_in(const platform::DownloadRequest& request, const std::filesystem::path& folder,
                                      bool downloads_folder, const std::string& name, bool& all_taken);
  void show(const std::string& body);
  std::chrono::steady_clock::time_point now() const;
  void start_watcher();
  void watch();

  const DownloadsEnv env_;
  mutable std::mutex mu_;
  std::map<uint64_t, Running> running_;
  // Cancelled for a stall: the engine's report of their end says nothing
  // new. At most kMaxRunning are remembered.
  std::set<uint64_t> stalled_;
  std::condition_variable watch_cv_;
  bool stopping_ = false;
  std::thread watcher_;  // main thread only
};

}  // namespace qlm::downloads
