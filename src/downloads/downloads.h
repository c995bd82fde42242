// Window "main"'s downloads: saved without asking into the Downloads folder
// under a name nothing there has, with a notification when each one ends.
//
// The engine writes a download into a private directory of its own (0700,
// made beside the destination so the file can be moved by a link); only
// the finished file is put in place, by one exclusive link that fails on
// anything already at that name, a dangling symbolic link included. So
// nothing is ever replaced or written through a link in the user's folder,
// and a half-written file never shows under its final name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  // Shows a notification; a failure is ignored.
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The production folders and notifier: downloads_dir and fallback_dir from
  // the environment, `notify` left to the caller.
  static DownloadsEnv from_environment();
};

class Downloads {
 public:
  explicit Downloads(DownloadsEnv env);
  ~Downloads();
  Downloads(const Downloads&) = delete;
  Downloads& operator=(const Downloads&) = delete;

  // The hooks of window "main" (main thread). A request answers where the
  // engine is to write, or nothing to cancel the download.
  std::optional<std::string> on_request(const platform::DownloadRequest& request);
  void on_finished(const platform::DownloadFinish& finish);

  // Downloads requested and not finished.
  size_t running() const;

 private:
  struct Running {
    std::filesystem::path folder;
    bool downloads_folder = false;
    std::string base;                  // the download's name
    std::string name;                  // the candidate of it reserved in `folder`
    std::filesystem::path staging;     // the private directory
  };

  // A name in `folder` claimed by a running download other than `except`.
  bool reserved(const std::filesystem::path& folder, const std::string& name, uint64_t except) const;
  std::optional<std::string> start_in(const platform::DownloadRequest& request, const std::filesystem::path& folder,
                                      bool downloads_folder, const std::string& name, bool& all_taken);
  void show(const std::string& body);

  const DownloadsEnv env_;
  mutable std::mutex mu_;
  std::map<uint64_t, Running> running_;
};

}  // namespace qlm::downloads
