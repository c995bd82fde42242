// What the end-to-end drivers share: the GTK platform with what a driver
// needs to see (the sign-in page's views, the URLs handed to the browser,
// which are not opened unless asked for, and the reports of scripts the
// driver runs in a page), and the stand-in cloud's control endpoint.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/wait.h"
#include "net/http.h"
#include "platform/platform.h"

namespace qlm::e2e {

using Json = platform::Json;

// The command by which the script the driver runs in the sign-in page
// reports what the page shows; answered here, never by the application.
constexpr const char* kPageReport = "e2e_page_report";

// The GTK platform, but with the sign-in page's events, the opener's URLs
// and the page's reports recorded (and no browser started, unless
// `open_too`: then the URLs go on to the desktop's handler as well).
class Recording : public platform::Platform {
 public:
  explicit Recording(platform::Platform& inner, bool open_too = false) : inner_(inner), open_too_(open_too) {}
  // Owning the platform it records, for the run routine's factory.
  explicit Recording(std::unique_ptr<platform::Platform> inner) : owned_(std::move(inner)), inner_(*owned_) {}

  void set_ipc_handler(platform::IpcHandler h) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      app_handler_ = h;
    }
    inner_.set_ipc_handler([this, h = std::move(h)](const platform::IpcRequest& req, platform::IpcResponder respond) {
      if (req.command != kPageReport) return h(req, std::move(respond));
      {
        std::lock_guard<std::mutex> g(mu_);
        reports_.push_back(req.args);
      }
      respond(platform::IpcAnswer::success(nullptr));
      return platform::IpcDisposition::Answered;
    });
  }
  void set_asset_handler(platform::AssetHandler h) override { inner_.set_asset_handler(std::move(h)); }
  void set_window_event_handler(std::function<void(platform::Window&, platform::WindowEvent&)> h) override {
    inner_.set_window_event_handler(std::move(h));
  }
  int run(std::function<void(platform::RunEvent)> f) override { return inner_.run(std::move(f)); }
  void request_exit(int code) override { inner_.request_exit(code); }
  bool post_to_main(std::function<void()> fn) override { return inner_.post_to_main(std::move(fn)); }
  platform::Result<std::shared_ptr<platform::Window>> create_window(const platform::WindowConfig& s) override {
    return inner_.create_window(s);
  }
  std::shared_ptr<platform::Window> get_window(const std::string& label) override { return inner_.get_window(label); }
  std::optional<std::vector<platform::Monitor>> monitors() override { return inner_.monitors(); }
  bool emit(const std::string& event, const Json& payload, const std::string& target) override {
    if (event == "shell://view" && target == "main") {
      std::lock_guard<std::mutex> g(mu_);
      views_.push_back(payload);
    }
    return inner_.emit(event, payload, target);
  }
  void set_default_window_icon(const std::vector<uint8_t>& rgba, int w, int h) override {
    inner_.set_default_window_icon(rgba, w, h);
  }
  bool open_url(const std::string& url) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      opened_.push_back(url);
      opened_at_.push_back(std::chrono::steady_clock::now());
    }
    return !open_too_ || inner_.open_url(url);
  }
  void set_badge_count(uint32_t count) override { inner_.set_badge_count(count); }
  void reveal_file(const std::string& path, std::function<void(bool)> done) override {
    inner_.reveal_file(path, std::move(done));
  }
  platform::Autostart& autostart() override { return inner_.autostart(); }
  platform::UrlSchemes& url_schemes() override { return inner_.url_schemes(); }
  platform::SecretStore& secret_store() override { return inner_.secret_store(); }
  bool trust_authority_for_host(const std::string& ca, const std::string& host) override {
    return inner_.trust_authority_for_host(ca, host);
  }
  platform::Result<std::shared_ptr<platform::Tray>> create_tray(platform::TrayConfig config) override {
    return inner_.create_tray(std::move(config));
  }
  platform::GlobalShortcuts& shortcuts() override { return inner_.shortcuts(); }
  platform::Notifier& notifier() override { return inner_.notifier(); }
  platform::Restart& restart() override { return inner_.restart(); }
  bool use_website_data_dirs(const std::string& data, const std::string& cache) override {
    return inner_.use_website_data_dirs(data, cache);
  }
  platform::CookieStore& cookies() override { return inner_.cookies(); }
  void ask(const platform::Question& q, std::function<void(std::optional<platform::Answer>)> done) override {
    inner_.ask(q, std::move(done));
  }

  std::vector<Json> views() {
    std::lock_guard<std::mutex> g(mu_);
    return views_;
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> g(mu_);
    return opened_;
  }
  // When each of `opened()` was handed over, just after the application
  // decided to.
  std::vector<std::chrono::steady_clock::time_point> opened_at() {
    std::lock_guard<std::mutex> g(mu_);
    return opened_at_;
  }
  std::vector<Json> reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }
  // The first view from the `from`th on whose phase is `phase`, once there;
  // none when none came in time.
  std::optional<Json> wait_view(const std::string& phase, size_t from) {
    std::optional<Json> found;
    test::wait_until(
        [&] {
          auto seen = views();
          for (size_t k = from; k < seen.size(); ++k) {
            if (seen[k]["phase"] != phase) continue;
            found = seen[k];
            return true;
          }
          return false;
        },
        test::kWaitLimit, std::chrono::milliseconds(100));
    return found;
  }

  // A command as the page `req` names would call it, answer dropped; on the
  // main thread.
  void call_as_page(const platform::IpcRequest& req) {
    call_as_page(req, [](platform::IpcAnswer) {});
  }
  // The same, the answer to `respond` (from any thread, or never).
  void call_as_page(const platform::IpcRequest& req, platform::IpcResponder respond) {
    platform::IpcHandler h;
    {
      std::lock_guard<std::mutex> g(mu_);
      h = app_handler_;
    }
    if (h) h(req, std::move(respond));
  }

 private:
  std::unique_ptr<platform::Platform> owned_;
  platform::Platform& inner_;
  const bool open_too_ = false;
  std::mutex mu_;
  platform::IpcHandler app_handler_;
  std::vector<Json> views_;
  std::vector<std::string> opened_;
  std::vector<std::chrono::steady_clock::time_point> opened_at_;
  std::vector<Json> reports_;
};

// A POST to the stand-in cloud's control endpoint (QLM_E2E_CONTROL,
// QLM_E2E_CONTROL_TOKEN); its JSON answer, null unless it answered 200.
inline Json control(const std::string& path, const Json& body) {
  net::Request req;
  req.method = "POST";
  req.url = std::string(std::getenv("QLM_E2E_CONTROL")) + path;
  req.headers.emplace_back("Authorization", std::string("Bearer ") + std::getenv("QLM_E2E_CONTROL_TOKEN"));
  req.body = body.dump();
  req.protocols = "http";
  auto res = net::perform(req);
  return res.status == 200 ? Json::parse(res.body, nullptr, false) : Json();
}

}  // namespace qlm::e2e
