/*
 * UniqueFd owns one descriptor and closes it on reset or destruction; write_all and read_all loop
 * until everything is moved, with read_some retrying EINTR.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qlm {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

UniqueFd UniqueFd::dup() const {
  // The duplicate takes the lowest free number of 3 or more.
  return UniqueFd(fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 3) : -1);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A short write only advances: 10 bytes with n = 4 leave 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

ssize_t read_some(int fd, char* buf, size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n >= 0 || errno != EINTR) return n;
  }
}

int read_all(int fd, std::string& out, size_t max) {
  char buf[8192];
  for (;;) {
    ssize_t n = read_some(fd, buf, sizeof buf);
    if (n < 0) return errno;
    if (n == 0) return 0;
    // Checked before appending, with what `out` already held counted against `max`.
    if (out.size() + static_cast<size_t>(n) > max) return EFBIG;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qlm
