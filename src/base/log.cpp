/*
 * Diagnostics go to standard error; fatal logs first, then _Exit(101) skips destructors and atexit
 * handlers.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/io.h"

namespace qlm {

void log_line(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  write_all(STDERR_FILENO, buf);
}

void fatal(std::string_view message) {
  log_line(message);
  std::_Exit(101);
}

}  // namespace qlm
