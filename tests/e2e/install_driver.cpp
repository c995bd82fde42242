// The application as tests/e2e/install_e2e.sh installs it: the real run
// routine with the development overrides (QLM_DEV_*) and the tests' update
// key (QLM_E2E_UPDATE_KEY). While it runs from the version directory of its
// own build, a user looks for an update in window "local" and installs it
// (the same commands the settings page's buttons call); every other version
// (the update itself) just runs. Lines starting "[e2e]" on standard error
// say what happened.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/config.h"
#include "app/dev_override.h"
#include "app/setup.h"
#include "base/thread.h"
#include "driver_support.h"
#include "platform/gtk/gtk_platform.h"

using namespace qlm;
using qlm::e2e::Json;
using qlm::e2e::Recording;

namespace {

// The new version's start is not what this test is about: a busy machine
// may take long to set it up.
constexpr std::chrono::seconds kTrialBoundHere{150};

void say(const std::string& line) {
  std::fprintf(stderr, "[e2e] %s\n", line.c_str());
  std::fflush(stderr);
}

// A command as window "local"'s page calls it: "ok:<answer>" or
// "error:<text>"; "none" without an answer in time (an install that
// restarts never answers).
std::string call_as_local(Recording& platform, const std::string& command) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto got = answer->get_future();
  platform.post_to_main([&platform, command, answer] {
    platform.call_as_page({"local", "local", std::string(platform::kAssetOrigin) + "/index.html", command,
                           Json::object(), false},
                          [answer](platform::IpcAnswer a) {
                            const auto* j = std::get_if<Json>(&a.value);
                            const std::string text = !j ? "bytes" : j->is_string() ? j->get<std::string>() : j->dump();
                            answer->set_value(std::string(a.ok ? "ok:" : "error:") + text);
                          });
  });
  if (got.wait_for(test::kWaitLimit) != std::future_status::ready) return "none";
  return got.get();
}

// Checks until the check finds the update (the application may still be
// setting up), then installs it.
void update_as_a_user(Recording& platform) {
  std::string checked;
  test::wait_until(
      [&] {
        checked = call_as_local(platform, "check_update");
        return checked.starts_with("ok:{");
      },
      test::kWaitLimit, std::chrono::milliseconds(500));
  say("checked " + checked);
  if (!checked.starts_with("ok:{")) return;
  say("install answered " + call_as_local(platform, "install_update"));
}

bool runs_from_own_version_dir() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return !ec && exe.parent_path().filename() == build_context().package.version.text();
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  set_current_thread_name("main");
  set_main_thread_id();
  if (auto code = watch_update_start(argc, argv, kTrialBoundHere)) std::_Exit(*code);
  auto dev = dev_override();
  const char* key = std::getenv("QLM_E2E_UPDATE_KEY");
  if (!dev || !key) {
    std::fprintf(stderr, "run me through tests/e2e/install_e2e.sh (QLM_DEV_* and QLM_E2E_UPDATE_KEY)\n");
    return 2;
  }
  dev->update_key = key;
  say("started from " + std::filesystem::read_symlink("/proc/self/exe").string());
  const int code = run(argc, argv,
                       [](int* c, char*** v) -> std::unique_ptr<platform::Platform> {
                         auto gtk = platform::make_gtk_platform(c, v);
                         if (!gtk) return nullptr;
                         auto recording = std::make_unique<Recording>(std::move(gtk));
                         if (runs_from_own_version_dir())
                           std::thread([p = recording.get()] { update_as_a_user(*p); }).detach();
                         return recording;
                       },
                       dev);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
