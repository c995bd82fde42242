// The real application on WebKitGTK against the stand-in cloud's console, as
// the console display tests run it: the cloud started with its certificate
// trusted for its two hosts, the URLs handed to the browser recorded on
// their way to the desktop's handler, setup, the first entry awaited, then
// the test's steps on a thread of their own, and the count of checks at the
// end.
#pragma once

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/setup.h"
#include "../e2e/driver_support.h"
#include "../support/wait.h"
#include "app/subsystems.h"
#include "base/thread.h"
#include "checks.h"
#include "first_entry.h"
#include "platform/gtk/gtk_platform.h"
#include "standin_cloud.h"

namespace qlm::test {

// Checks `done` every 100 ms until it holds, within the tests' one limit.
inline bool eventually(const std::function<bool()>& done) {
  return wait_until(done, kWaitLimit, std::chrono::milliseconds(100));
}

// What the console pages told the stand-in, in order; each wait takes the
// first report that matches and leaves the others for later waits.
class Reports {
 public:
  using Json = nlohmann::json;

  explicit Reports(StandInCloud& cloud) : cloud_(cloud) {}
  std::optional<Json> wait(const std::function<bool(const Json&)>& pred) {
    std::optional<Json> found;
    eventually([&] {
      fetch();
      for (auto it = unread_.begin(); it != unread_.end(); ++it) {
        if (pred(*it)) {
          found = *it;
          unread_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> loaded(const std::string& page) {
    return wait([&](const Json& r) { return r.value("kind", "") == "loaded" && r.value("page", "") == page; });
  }

 private:
  void fetch() {
    Json r = cloud_.control("GET", "/page/reports?since=" + std::to_string(last_));
    if (!r.is_object()) return;
    for (const auto& report : r.value("reports", Json::array())) unread_.push_back(report);
    if (r.contains("last") && r["last"].is_number()) last_ = r["last"].get<long>();
  }

  StandInCloud& cloud_;
  long last_ = 0;
  std::vector<Json> unread_;
};

// The stand-in cloud in `home`'s certs folder, its console open without a
// session, and the application pointed at it.
class ConsoleApp {
 public:
  ConsoleApp(const std::filesystem::path& home, int* argc, char*** argv)
      : cloud(QLM_BIN_DIR, (home / "certs").string()), home_(home) {
    if (!cloud.ready()) {
      std::fprintf(stderr, "the stand-in cloud did not start\n");
      return;
    }
    cloud.control("POST", "/console", {{"require_session", false}});
    set_main_thread_id();
    trust_standin_for_probes(cloud.value("ca"));
    platform_ = platform::make_gtk_platform(argc, argv);
    if (!platform_) {
      std::fprintf(stderr, "no display\n");
      return;
    }
    recording_ = std::make_unique<e2e::Recording>(*platform_, true);
    Config config = build_context();
    config.console_origin = cloud.value("origin");
    app_ = std::make_unique<App>(*recording_, config, resolve_app_paths(config.identifier));
    install_handlers(*app_);
  }

  bool ready() const { return app_ != nullptr; }
  App& app() { return *app_; }
  e2e::Recording& recording() { return *recording_; }

  // Runs the application; `built` runs on the main thread right after setup
  // has built the windows, `steps` on a thread of its own once the first
  // entry is done, and the application quits after it. Ends the process
  // with 0 when every check passed.
  [[noreturn]] void run(const std::function<void()>& steps, const std::function<void()>& built = nullptr) {
    App& app = *app_;
    std::thread driver;
    app.platform.run([&](platform::RunEvent ev) {
      if (ev != platform::RunEvent::Ready) {
        on_run_event(app, ev, false);
        return;
      }
      // The stand-in's certificate, for its two hosts only.
      GTlsCertificate* cert = g_tls_certificate_new_from_file(cloud.value("cert").c_str(), nullptr);
      for (const char* host : {"127.0.0.1", "127.0.0.2"})
        if (cert) webkit_web_context_allow_tls_certificate_for_host(webkit_web_context_get_default(), cert, host);
      if (cert) g_object_unref(cert);
      std::string err = setup_app(app, false);
      if (!err.empty()) {
        std::fprintf(stderr, "setup failed: %s\n", err.c_str());
        std::_Exit(1);
      }
      first_entry.watch(app);
      if (built) built();
      driver = std::thread([&] {
        first_entry.wait();
        steps();
        app.platform.request_exit(0);
      });
    });
    if (driver.joinable()) driver.join();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    std::printf("%d passed, %d failed\n", passes, failures);
    std::fflush(stdout);
    std::_Exit(failures == 0 ? 0 : 1);
  }

  StandInCloud cloud;
  FirstEntry first_entry;

 private:
  std::filesystem::path home_;
  std::unique_ptr<platform::Platform> platform_;
  std::unique_ptr<e2e::Recording> recording_;
  std::unique_ptr<App> app_;
};

}  // namespace qlm::test
