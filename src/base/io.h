// Reading and writing whole buffers on descriptors, retrying what a signal
// interrupted.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace qlm {

// Writes all of `data`; 0 or the errno of the failed write.
int write_all(int fd, std::string_view data);

// One read of at most `size` bytes: the count (0 at the end), or -1 with
// errno set. An interrupted read is retried.
ssize_t read_some(int fd, char* buf, size_t size);

// Reads to the end into `out`. More than `max` bytes is refused with EFBIG
// (what was read so far is kept). 0 or the errno.
int read_all(int fd, std::string& out, size_t max);

}  // namespace qlm
