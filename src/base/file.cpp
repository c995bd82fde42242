#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/random.h"

namespace qlm {

int make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int replace_file(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  const std::string tmp =
      (path.parent_path() / ("." + path.filename().string() + ".tmp-" + random_hex(6))).string();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  // The umask must not change the mode the caller asked for.
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
  if (err == 0) err = write_all(fd, contents);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return 0;
}

namespace {

int regular_file_error(const struct stat& st, size_t max) {
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uintmax_t>(st.st_size) > max) return EFBIG;
  return 0;
}

}  // namespace

int read_regular_file(const std::filesystem::path& path, std::string& out, size_t max) {
  // Looked at first so that a device is never even opened (opening some has
  // effects of its own), then checked again on what was opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (int err = regular_file_error(st, max)) return err;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fstat(fd.get(), &st) != 0) return errno;
  if (int err = regular_file_error(st, max)) return err;
  std::string text;
  // The file may grow between the look and the read: the cap holds anyway.
  if (int err = read_all(fd.get(), text, max)) return err;
  out = std::move(text);
  return 0;
}

namespace {

bool mkdtemp_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

UniqueFd mark_in_use(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return UniqueFd();
  return fd;
}

size_t remove_unused_work_dirs(const std::filesystem::path& parent, std::string_view prefix,
                               std::chrono::seconds min_age) {
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd.get() < 0) return 0;
  std::vector<std::string> names;
  std::error_code ec;
  size_t scanned = 0;
  for (std::filesystem::directory_iterator it(parent, ec), end; !ec && it != end && scanned < kMaxScannedEntries;
       it.increment(ec), ++scanned) {
    const std::string name = it->path().filename().string();
    if (name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        mkdtemp_suffix(std::string_view(name).substr(prefix.size())))
      names.push_back(name);
  }
  const uid_t me = ::geteuid();
  size_t removed = 0;
  for (const auto& name : names) {
    // O_NOFOLLOW: a link of that name is never followed, let alone removed.
    UniqueFd fd(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    // A clock set back makes it look new: left for a later start.
    if (::time(nullptr) - st.st_mtim.tv_sec < static_cast<time_t>(min_age.count())) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the entry that was opened and locked.
    struct stat again {};
    if (::fstatat(parent_fd.get(), name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
        again.st_ino != st.st_ino)
      continue;
    std::filesystem::remove_all(parent / name, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace qlm
