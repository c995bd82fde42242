#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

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

}  // namespace qlm
