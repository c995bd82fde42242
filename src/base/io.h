// Reading and writing whole buffers on descriptors, retrying what a signal
// interrupted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qlm {

// Writes all of `data`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view data);

// One read of at most `size` bytes: the count (0 at the end), or -1 with
// errno set. An interrupted read is retried.
ssize_t read_some(int fd, char* buf, size_t size);

// One descriptor, closed when its owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  void reset(int fd = -1);
  // A second descriptor of the same open file (close-on-exec), for a thread
  // that must not depend on this one staying open; empty when this one is.
  UniqueFd dup() const;

 private:
  int fd_ = -1;
};

// Reads to the end into `out`. More than `max` bytes is refused with EFBIG
// (what was read so far is kept). 0 or the errno.
int read_all(int fd, std::string& out, size_t max);

}  // namespace qlm
