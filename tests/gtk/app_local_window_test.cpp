// The real application's start-up on WebKitGTK with the stand-in core, then
// window "local": its page must reach the core through core_state and
// core_call, answered successfully once the core is ready, and render. Run
// under a virtual display; an argument names a screenshot to write.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "app/app.h"
#include "app_home.h"
#include "app/dispatcher.h"
#include "app/setup.h"
#include "app/subsystems.h"
#include "base/thread.h"
#include "platform/gtk/gtk_platform.h"
#include "windows/windows.h"

using namespace qlm;

namespace {

struct Seen {
  std::mutex mu;
  std::set<std::string> calls;       // "window command"
  std::set<std::string> successes;   // commands answered with success
  std::set<std::string> refusals;    // commands refused by permissions
};

}  // namespace

int main(int argc, char** argv) {
  std::string shot = argc > 1 ? argv[1] : "";
  std::filesystem::path home = app_test_home("qlm-local");

  set_main_thread_id();
  auto platform = platform::make_gtk_platform(&argc, &argv);
  if (!platform) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Config config = build_context_on_big_stack();
  App app(*platform, config, resolve_app_paths(config.identifier));
  install_handlers(app);

  // Observe the page calls on their way through the real handler.
  auto seen = std::make_shared<Seen>();
  platform->set_ipc_handler([&app, seen](const platform::IpcRequest& req, platform::IpcResponder respond) {
    {
      std::lock_guard<std::mutex> g(seen->mu);
      seen->calls.insert(req.window_label + " " + req.command);
    }
    std::string command = req.command;
    return handle_ipc(app, req, [seen, command, respond](platform::IpcAnswer a) {
      {
        std::lock_guard<std::mutex> g(seen->mu);
        if (a.ok) seen->successes.insert(command);
        const auto* j = std::get_if<platform::Json>(&a.value);
        if (!a.ok && j && j->is_string() && j->get<std::string>() == Permissions::refusal(command))
          seen->refusals.insert(command);
      }
      respond(std::move(a));
    });
  });

  std::atomic<int> result{2};
  std::thread watcher([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      bool done;
      {
        std::lock_guard<std::mutex> g(seen->mu);
        done = seen->calls.count("local core_state") && seen->calls.count("local core_call") &&
               seen->successes.count("core_state") && seen->successes.count("core_call");
      }
      if (done) {
        // Let the page paint what the answers brought.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        if (!shot.empty()) {
          std::string cmd = "import -window root '" + shot + "'";
          if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "screenshot failed\n");
        }
        result = 0;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (result != 0) {
      std::lock_guard<std::mutex> g(seen->mu);
      std::fprintf(stderr, "FAIL: window local did not reach the core. Calls seen:\n");
      for (const auto& c : seen->calls) std::fprintf(stderr, "  %s\n", c.c_str());
      result = 1;
    }
    app.platform.request_exit(0);
  });

  app.platform.run([&](platform::RunEvent ev) {
    if (ev == platform::RunEvent::Ready) {
      std::string err = setup_app(app, true);
      if (!err.empty()) {
        std::fprintf(stderr, "setup failed: %s\n", err.c_str());
        std::_Exit(1);
      }
      windows::show_local(app.subsystems->windows, std::string("/"));
    } else {
      on_run_event(app, ev, true);
    }
  });
  watcher.join();
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  if (result == 0) std::printf("PASS: window local called core_state and core_call through the bridge\n");
  std::fflush(stdout);
  std::_Exit(result);
}
