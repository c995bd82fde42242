/*
 * Replaces the running process through execv, with the executable's path as argv[0] ahead of the
 * given arguments. Before that, each descriptor above stderr that is listed under /proc/self/fd is
 * marked close-on-exec.
 */
#include "platform/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/process.h"

namespace qlm::platform {

namespace {

// Marks the descriptors close-on-exec rather than closing them: a thread
// still running may use one until exec ends it.
void close_on_exec_above_stderr() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  const int own = dirfd(dir);
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    // This skips entries that are not whole numbers, such as "." and "..", and the standard three.
    // It also skips the directory's own descriptor, which closedir closes anyway.
    if (end == e->d_name || *end != '\0' || fd <= 2 || fd == own) continue;
    const int flags = fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  closedir(dir);
}

}  // namespace

std::string ExecRestart::exec(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  // The argv pointers point into these strings, so owned must outlive the execv call.
  std::vector<std::string> owned;
  owned.push_back(executable.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  close_on_exec_above_stderr();
  execv(argv[0], argv.data());
  // This is reached only when execv failed, and errno still holds its error.
  return os_error_text(errno);
}

}  // namespace qlm::platform
