// The real application against the stand-in cloud: the console monitor
// probes it over libcurl, and its first cycle enters the console or shows the
// sign-in page. Display tests drive window "main" only after that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "../support/wait.h"
#include "app/app.h"
#include "app/subsystems.h"
#include "auth/sign_in.h"
#include "net/http.h"

// Before setup: libcurl trusts the stand-in's authority for its host.
inline void trust_standin_for_probes(const std::string& ca_file) {
  qlm::net::set_extra_trust(qlm::net::ExtraTrust{"127.0.0.1", ca_file});
}

class FirstEntry {
 public:
  // On the main thread, right after setup.
  void watch(qlm::App& app) {
    auto& hook = app.subsystems->sign_in.hooks.show_shell_page;
    hook = [this, shown = hook] {
      if (shown && !keep_console_page_) shown();
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
      cv_.notify_all();
    };
  }
  // While set, the sign-in page is not shown (the view still changes): a
  // step that looks at the console's own login page keeps it, although the
  // automatic re-login it starts finds no session.
  void keep_console_page(bool keep) { keep_console_page_ = keep; }
  // On the test's thread; a keyring that cannot tell shows nothing, so the
  // wait has an end.
  void wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, qlm::test::kWaitLimit, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> keep_console_page_{false};
};
