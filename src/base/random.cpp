/*
 * Fills buffers from getrandom, looping over short reads and EINTR; random_hex turns each byte
 * into two lower-case digits.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/log.h"

namespace qlm {

std::string random_bytes(size_t count) {
  std::string raw(count, '\0');
  size_t got = 0;
  while (got < raw.size()) {
    // getrandom may return fewer bytes than asked; the next call fills from `got` on.
    ssize_t n = ::getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("系统随机数不可用");
    }
    got += static_cast<size_t>(n);
  }
  return raw;
}

std::string random_hex(size_t bytes) {
  const std::string raw = random_bytes(bytes);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes * 2);
  for (unsigned char b : std::string_view(raw)) {
    // High nibble first: byte 0xA7 gives 'a' then '7'.
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0x0F]);
  }
  return out;
}

}  // namespace qlm
