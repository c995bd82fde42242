// The executable's entry.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/dev_override.h"
#include "app/setup.h"
#include "base/thread.h"
#include "platform/gtk/gtk_platform.h"

namespace {

// A process started with closed standard streams would otherwise hand those
// descriptor numbers to the first files it opens.
void reopen_closed_std_fds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int n = open("/dev/null", O_RDWR);
      if (n >= 0 && n != fd) {
        dup2(n, fd);
        close(n);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  reopen_closed_std_fds();
  signal(SIGPIPE, SIG_IGN);
  qlm::set_current_thread_name("main");
  int code = qlm::run(argc, argv, [](int* c, char*** v) { return qlm::platform::make_gtk_platform(c, v); },
                      qlm::dev_override());
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the application may still run: end without tearing down
  // what they use.
  std::_Exit(code);
}
