// The real application's run routine with the development overrides, as
// the first instance of this user: it finds no session, the sign-in page's
// auth_start starts a device sign-in, the stand-in cloud approves it for the
// browser only (no poll ever sees the approval), and the browser's callback
// link reaches the application as the argument of a second process, which
// hands it over and ends. The sign-in then completes through the link.
// Environment: the QLM_DEV_* values, and QLM_E2E_CONTROL /
// QLM_E2E_CONTROL_TOKEN of the stand-in cloud.
// Usage: qlm_app_deep_link_driver SECOND_EXECUTABLE CALLBACK_FILE
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/dev_override.h"
#include "app/setup.h"
#include "base/thread.h"
#include "auth/session.h"
#include "platform/gtk/gtk_platform.h"
#include "driver_support.h"

extern char** environ;

using namespace qlm;
using qlm::e2e::Json;
using qlm::e2e::Recording;
using qlm::e2e::control;

namespace {

// The exit code of `program` started with `arg`, without a shell; -1 when it
// did not start or end normally.
int run_process(const std::string& program, const std::string& arg) {
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !std::getenv("QLM_E2E_CONTROL") || !std::getenv("QLM_E2E_CONTROL_TOKEN")) {
    std::fprintf(stderr, "usage: qlm_app_deep_link_driver SECOND_EXECUTABLE CALLBACK_FILE (with QLM_E2E_CONTROL*)\n");
    return 2;
  }
  const std::string second = argv[1];
  const std::string callback_file = argv[2];
  set_main_thread_id();
  auto dev = dev_override();
  if (!dev) {
    std::fprintf(stderr, "the development overrides are not set\n");
    return 2;
  }

  std::atomic<Recording*> recording{nullptr};
  std::atomic<int> result{1};
  std::thread driver([&] {
    Recording* platform = nullptr;
    test::wait_until([&] { return (platform = recording.load()) != nullptr; }, test::kWaitLimit,
                     std::chrono::milliseconds(100));
    if (!platform) return;
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "FAIL: %s\nviews seen:\n", why.c_str());
      for (const auto& v : platform->views()) std::fprintf(stderr, "  %s\n", v.dump().c_str());
      platform->request_exit(0);
    };
    auto wait_phase = [&](const std::string& phase, size_t from) { return platform->wait_view(phase, from); };

    if (!wait_phase("signed_out", 0)) return fail("the start-up did not show the sign-in page");
    const size_t after_start = platform->views().size();
    platform->post_to_main([platform] {
      platform->call_as_page({"main", "main", std::string("qlm://localhost/shell.html"), "auth_start",
                              Json::object(), false});
    });
    if (!wait_phase("waiting", after_start)) return fail("no waiting view");

    // The user allows it in the browser, which then opens the callback link.
    Json approval = control("/device/approve", Json{{"poll", false}});
    const std::string callback = approval.value("callback", "");
    if (callback.rfind("quillmarsh://auth/callback?", 0) != 0) return fail("no callback link: " + approval.dump());
    if (FILE* f = std::fopen(callback_file.c_str(), "w")) {
      std::fputs(callback.c_str(), f);
      std::fclose(f);
    }
    const int handed = run_process(second, callback);
    if (handed != 0) return fail("the second process ended with " + std::to_string(handed));

    if (!wait_phase("finishing", after_start)) return fail("no finishing view after the callback");
    const bool stored = test::wait_until(
        [&] {
          return platform->secret_store().read(auth::kSessionKey, false).status ==
                 platform::SecretRead::Status::Found;
        },
        test::kWaitLimit, std::chrono::milliseconds(100));
    if (!stored) return fail("the session was not stored in the keyring");
    std::printf("views:");
    for (const auto& v : platform->views()) std::printf(" %s", v["phase"].get<std::string>().c_str());
    std::printf("\n");
    result = 0;
    platform->request_exit(0);
  });

  char* run_argv[] = {argv[0], nullptr};
  run(1, run_argv,
      [&recording](int* c, char*** v) -> std::unique_ptr<platform::Platform> {
        auto gtk = platform::make_gtk_platform(c, v);
        if (!gtk) return nullptr;
        auto r = std::make_unique<Recording>(std::move(gtk));
        recording = r.get();
        return r;
      },
      dev);
  driver.join();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(result);
}
